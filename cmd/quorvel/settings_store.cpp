/*
 * Holds the process's one settings record in a holder that is built on first use and never
 * destroyed. Every change to the settings file takes the file lock, so the record read, the write
 * and the following reload or update form one step.
 */
#include "cmd/quorvel/settings_store.h"

#include <mutex>

#include "cmd/quorvel/shutdown.h"
#include "common/log.h"
#include "quorvel/settings_file.h"
#include "quorvel/settings_loader.h"

namespace agent {
namespace {

struct SharedConfig {
  std::mutex mutex;  // guards config
  quorvel::Config config;
};

SharedConfig& sharedConfig() {
  // Never freed, so the record outlives every static destructor.
  static SharedConfig* shared = new SharedConfig;  // lives as long as the process
  return *shared;
}

}  // namespace

quorvel::Config CurrentConfig() {
  auto& shared = sharedConfig();
  std::lock_guard lock(shared.mutex);
  // Returned by value under the lock; later reloads never change a caller's copy.
  return shared.config;
}

void setConfig(quorvel::Config config) {
  auto& shared = sharedConfig();
  std::lock_guard lock(shared.mutex);
  shared.config = std::move(config);
}

void loadEnvConfig() {
  // LoadSettings fills a copy, and only a successful load replaces the shared record.
  quorvel::Config config = CurrentConfig();
  if (auto err = quorvel::LoadSettings(config)) {
    common::Logf("Failed to load environment variable: %s\n", err.Text().c_str());
    ExitProcess(1);
  }
  setConfig(std::move(config));
}

common::Error rewriteSettings(const std::function<void(quorvel::Config&)>& change) {
  // Held until return, across the read, the write and the reload, so a concurrent rewrite cannot
  // start from a record that this one is about to replace.
  auto lock = quorvel::LockSettingsFile();
  quorvel::Config config = CurrentConfig();
  change(config);
  // QuorvelId is numeric in the record and is written as its decimal text.
  auto err = quorvel::WriteConfig(config.Identifier, config.ActivationCode, std::to_string(config.QuorvelId),
                                  config.ConnectionString, config.Peripherals, config.Token);
  if (!err) loadEnvConfig();
  return err;
}

void addPeripheralKeyAndReload(const peripheral::Peripheral& p) {
  auto lock = quorvel::LockSettingsFile();
  quorvel::Config config = CurrentConfig();
  // The result is not looked at. The reload below refills the record from the file, and that picks
  // up the key when the write succeeded.
  if (!p.IsRegistered(config)) (void)p.AddPeripheralToConfig(config);
  loadEnvConfig();
}

void addPeripheralKey(const peripheral::Peripheral& p) {
  auto lock = quorvel::LockSettingsFile();
  quorvel::Config config = CurrentConfig();
  // Returns when the key is already listed or the write reported a failure. Otherwise the key goes
  // straight into the record without a reload.
  if (p.IsRegistered(config) || p.AddPeripheralToConfig(config)) return;
  config.Peripherals.push_back(p.GetKey());
  setConfig(std::move(config));
}

}  // namespace agent
