#include "rabbitmq/connection.h"

#include <condition_variable>
#include <tuple>

#include "common/log.h"
#include "common/thread.h"
#include "rabbitmq/decoding_stack.h"

namespace rabbitmq {

using common::Error;

bool SleepDelay(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, delay.load(), [] { return false; });
  return !stop.stop_requested();
}

namespace {

// Starts `work` in `thread`, with `extraStack` beyond the default stack; a
// thread the system refuses is the error.
template <class Work>
Error startThread(std::jthread& thread, Work work, std::size_t extraStack = 0) {
  auto [started, err] = extraStack == 0 ? common::StartThread(std::move(work))
                                        : common::StartThreadWithExtraStack(extraStack, std::move(work));
  if (err) {
    return err.Wrap("starting a thread");
  }
  thread = std::move(started);
  return Error();
}

// Waits for the end of `current`; nullopt once `stop` is requested. Every
// second meanwhile it applies the heartbeat rule to a send stuck on that
// client connection (ClientConnection::EndIfStuck), which its I/O thread
// cannot do while the stuck send holds the connection's state. The client
// connection is held only for each look.
std::optional<CloseNotice> awaitEnd(std::shared_ptr<ClientConnection> current, std::stop_token stop) {
  const std::shared_ptr<CloseListener> listener = current->NotifyClose();
  const std::weak_ptr<ClientConnection> client = current;
  current.reset();
  for (;;) {
    if (std::optional<CloseNotice> notice = listener->WaitFor(stop, std::chrono::seconds(1))) {
      return notice;
    }
    if (stop.stop_requested()) {
      return std::nullopt;
    }
    if (const std::shared_ptr<ClientConnection> held = client.lock()) {
      held->EndIfStuck();
    }
  }
}

}  // namespace

// ---- Connection ----

Connection::Connection(std::string url, std::shared_ptr<ClientConnection> client)
    : url_(std::move(url)), client_(std::move(client)) {}

Error Connection::startWatcher() {
  // Its re-dials decode the broker's server properties.
  return startThread(watcher_, [this](std::stop_token stop) { watch(stop); }, decodingStack);
}

Connection::~Connection() {
  watcher_.request_stop();
  if (watcher_.joinable()) {
    watcher_.join();
  }
  if (client_ && !client_->IsClosed()) {
    client_->Close();
  }
}

std::shared_ptr<ClientConnection> Connection::Client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Connection::watch(std::stop_token stop) {
  for (;;) {
    std::optional<CloseNotice> notice = awaitEnd(Client(), stop);
    if (!notice || !notice->abnormal) {
      return;  // stopped, or closed by the program
    }
    // The reason is dropped; a new client connection is dialled every delay
    // until one stands.
    for (;;) {
      if (!SleepDelay(stop)) {
        return;
      }
      {
        std::lock_guard lock(mutex_);
        if (clientClosed_) {
          return;
        }
      }
      auto [next, err] = ClientConnection::Open(url_);
      if (err) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (clientClosed_) {
        lock.unlock();
        next->Close();
        return;
      }
      // The ended client connection goes here, outside the lock: its end
      // joins its I/O thread and frees its socket and buffers.
      std::swap(client_, next);
      lock.unlock();
      break;
    }
  }
}

std::pair<std::shared_ptr<rabbitmq::Channel>, Error> Connection::Channel() {
  auto [client, err] = Client()->OpenChannel();
  if (err) {
    return {nullptr, err};
  }
  auto channel = std::make_shared<rabbitmq::Channel>(shared_from_this(), std::move(client));
  if (Error startErr = channel->startWatcher()) {
    channel->Close();
    return {nullptr, startErr};
  }
  return {channel, Error()};
}

Error Connection::CloseClient() {
  std::shared_ptr<ClientConnection> client;
  {
    std::lock_guard lock(mutex_);
    clientClosed_ = true;
    client = client_;
  }
  return client->Close();
}

std::pair<std::shared_ptr<Connection>, Error> Dial(const std::string& url) {
  auto [client, err] = ClientConnection::Open(url);
  if (err) {
    return {nullptr, err};
  }
  auto conn = std::make_shared<Connection>(url, std::move(client));
  if (Error startErr = conn->startWatcher()) {
    return {nullptr, startErr};  // the client connection ends with `conn`
  }
  return {conn, Error()};
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ClientChannel> client)
    : connection_(std::move(connection)), client_(std::move(client)) {}

Error Channel::startWatcher() {
  return startThread(watcher_, [this](std::stop_token stop) { watch(stop); });
}

Channel::~Channel() {
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(mutex_);
    loops.swap(loops_);
  }
  watcher_.request_stop();
  for (auto& loop : loops) {
    loop.request_stop();
  }
  if (watcher_.joinable()) {
    watcher_.join();
  }
  for (auto& loop : loops) {
    if (loop.joinable()) {
      loop.join();
    }
  }
}

std::shared_ptr<ClientChannel> Channel::Client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool Channel::IsClosed() const { return closed.load() == 1; }

Error Channel::Close() {
  std::shared_ptr<ClientChannel> client;
  {
    // Under the lock, so that a replacement is either installed before (and
    // closed here) or sees `closed` and closes itself.
    std::lock_guard lock(mutex_);
    if (closed.load() == 1) {
      return NotOpenError();
    }
    closed.store(1);
    client = client_;
  }
  return client->Close();
}

void Channel::watch(std::stop_token stop) {
  for (;;) {
    std::optional<CloseNotice> notice = Client()->NotifyClose()->Wait(stop);
    if (!notice) {
      return;
    }
    if (!notice->abnormal || IsClosed()) {
      Close();
      return;
    }
    for (;;) {
      if (!SleepDelay(stop) || IsClosed()) {
        return;
      }
      auto [next, err] = connection_->Client()->OpenChannel();
      if (err) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (closed.load() == 1) {
        lock.unlock();
        next->Close();
        return;
      }
      std::swap(client_, next);  // the ended one goes outside the lock
      lock.unlock();
      break;
    }
  }
}

Error Channel::Qos(int prefetchCount, int prefetchSize, bool global) {
  std::shared_ptr<ClientChannel> client;
  {
    // Kept before it is sent: a replacement installed meanwhile gets it from
    // the resubscribe loop.
    std::lock_guard lock(mutex_);
    qos_ = QualityOfService{prefetchCount, prefetchSize, global};
    client = client_;
  }
  return client->Qos(prefetchCount, prefetchSize, global);
}

std::pair<std::shared_ptr<Deliveries>, Error> Channel::Consume(const std::string& queue,
                                                               const std::string& consumer,
                                                               bool autoAck, bool exclusive,
                                                               bool noLocal, bool noWait,
                                                               const Table& args) {
  auto deliveries = std::make_shared<Deliveries>();
  std::lock_guard lock(mutex_);
  auto [loop, err] = common::StartThread([=, this](std::stop_token stop) {
    resubscribe(stop, queue, consumer, autoAck, exclusive, noLocal, noWait, args, deliveries);
  });
  if (err) {
    return {nullptr, err};
  }
  loops_.push_back(std::move(loop));
  return {deliveries, Error()};
}

void Channel::resubscribe(std::stop_token stop, std::string queue, std::string consumer, bool autoAck,
                          bool exclusive, bool noLocal, bool noWait, Table args,
                          std::shared_ptr<Deliveries> deliveries) {
  for (;;) {
    std::shared_ptr<ClientChannel> client;
    std::optional<QualityOfService> qos;
    {
      std::lock_guard lock(mutex_);
      client = client_;
      qos = qos_;
    }
    // The quality of service first, on the very client channel subscribed
    // on: a replacement starts without it. A failure is taken as a refused
    // subscription.
    Error err;
    if (qos) {
      err = client->Qos(qos->prefetchCount, qos->prefetchSize, qos->global);
    }
    std::shared_ptr<Subscription> stream;
    if (!err) {
      std::tie(stream, err) = client->Consume(queue, consumer, autoAck, exclusive, noLocal, noWait, args);
    }
    client.reset();  // not kept while the subscription lasts
    if (err) {
      if (!SleepDelay(stop)) {
        return;
      }
      continue;
    }
    stream->ForwardTo(deliveries);
    while (std::optional<Delivery> delivery = stream->Next(stop)) {
      if (!deliveries->Send(std::move(*delivery), stop)) {
        return;
      }
    }
    if (!SleepDelay(stop) || IsClosed()) {
      return;
    }
  }
}

bool Channel::HasConsumer(const std::string& queueName) {
  auto [info, err] = Client()->QueueDeclarePassive(queueName);
  if (err) {
    common::Logf("Failed to inspect queue '%s': %s", queueName.c_str(), err.Text().c_str());
    return false;
  }
  return info.Consumers > 0;
}

bool QueueHasConsumer(Connection& conn, const std::string& queueName) {
  auto [channel, err] = conn.Channel();
  if (err) {
    return false;
  }
  const bool answer = channel->HasConsumer(queueName);
  (void)channel->Close();
  return answer;
}

}  // namespace rabbitmq
