#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/quorvel/serving_tasks.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

// What the state loop and the hot-plug task share besides the settings
// record (settings_store.h).
namespace agent {

// The shared values, each behind one lock, so a reader never sees a value
// half written:
//  - the broker connection `conn`, set once by the broker step, never cleared;
//  - the remembered receipt printer `lineprint`, replaced by printer "add" events;
//  - `activationCodePrinted`, set when the activation code is printed, cleared
//    by every printer "remove" event;
// and the serving tasks, which either task may start. Owned by the Agent;
// tests make their own. Destroying it stops and joins the serving tasks and
// then lets go of the connection. Every function is thread-safe.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The broker connection; null until the broker step has dialled.
  std::shared_ptr<rabbitmq::Connection> Conn() const;
  void SetConn(std::shared_ptr<rabbitmq::Connection> conn);

  // A copy of the remembered printer (the empty record until the first printer "add").
  peripheral::Peripheral Lineprint() const;
  void SetLineprint(const peripheral::Peripheral& printer);

  // When a printer that can print is remembered and the activation code has
  // not been printed since the start or the last printer removal: marks it
  // printed and gives the printer to print it on. The mark is set before the
  // printing, so a removal during the printing lets the code be printed again.
  std::optional<peripheral::Peripheral> TakeActivationCodeTurn();
  bool ActivationCodePrinted() const;
  void ClearActivationCodePrinted();

  // ServingTasks::Start.
  bool StartServingTask(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                        rabbitmq::Handler handler);

 private:
  mutable std::mutex mutex_;  // guards the three values below
  std::shared_ptr<rabbitmq::Connection> conn_;
  peripheral::Peripheral lineprint_;
  bool activationCodePrinted_ = false;
  ServingTasks servingTasks_;  // last: its tasks end before the connection goes
};

}  // namespace agent
