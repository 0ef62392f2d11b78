/*
 * Runs the operator's HTTP endpoint on an httplib server whose connections go to a BoundedPool of
 * fixed size. Start configures the server, registers the GET routes for metrics and the two
 * checks, binds, and only then moves the server into server_ and runs its accept loop on thread_.
 * Stop ends that loop, joins thread_ and drops the server, and the destructor calls it too. The
 * route handlers read registry_ and checks_ from the pool's threads, so both must stay valid until
 * Stop has returned.
 */
#include "admin/http_endpoint.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "metrics/registry.h"
#include "platform/process_figures.h"
#include "platform/socket.h"

namespace admin {
namespace {

// The exact type string is asserted by the tests, so any change here must change them too.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonContentType = "application/json";

// A fixed number of threads and a bounded queue: a full queue makes the accept loop wait.
class BoundedPool final : public httplib::TaskQueue {
 public:
  // Every worker starts at once and runs Work until shutdown; limit_ is the queue's capacity, kept
  // apart from the worker count.
  BoundedPool(size_t threads, size_t queue) : limit_(queue) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { shutdown(); }

  // Blocks the caller, which is the server's accept loop, while limit_ tasks are waiting; the wait
  // also ends once stopping_ is set.
  void enqueue(std::function<void()> task) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return tasks_.size() < limit_ || stopping_; });
    tasks_.push_back(std::move(task));
    work_.notify_one();
  }

  // stopping_ is set under the lock so that no waiter can miss it between testing its predicate
  // and sleeping. The joinable test makes a second call (from the destructor after the server's
  // own) skip joins that already happened.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        // Because a worker returns only on an empty queue, every connection still queued at
        // shutdown is served before the join completes.
        if (tasks_.empty()) return;  // stopping, and every connection in hand is served
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Wakes one enqueue that is blocked on a full queue, now that a slot is free.
      room_.notify_one();
      // The task runs outside the lock so that other workers and the accept loop are not held up
      // by a slow connection.
      task();
    }
  }

  size_t limit_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void AppendJsonString(std::string* out, const std::string& text) {
  *out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      *out += escaped;
    } else {
      *out += c;
    }
  }
  *out += '"';
}

// A figure that could not be read is left out with its family line: a start time of zero or less,
// or a negative count.
void WriteProcessFigures(metrics::TextWriter& writer) {
  platform::ProcessFigures figures = platform::ReadProcessFigures();
  if (figures.startTimeSeconds > 0) {
    writer.Family("process_start_time_seconds",
                  "Start time of the process since the Unix epoch in seconds.", "gauge");
    writer.Sample("process_start_time_seconds", {}, figures.startTimeSeconds);
  }
  if (figures.residentBytes >= 0) {
    writer.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    writer.Sample("process_resident_memory_bytes", {}, static_cast<double>(figures.residentBytes));
  }
  if (figures.openDescriptors >= 0) {
    writer.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    writer.Sample("process_open_fds", {}, static_cast<double>(figures.openDescriptors));
  }
  if (figures.maxDescriptors >= 0) {
    writer.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    writer.Sample("process_max_fds", {}, static_cast<double>(figures.maxDescriptors));
  }
}

void Answer(httplib::Response& response, const std::function<Verdict()>& check,
            const char* okStatus) {
  // A missing check answers 503 with the reason "no check", so an unset EndpointChecks member
  // reads as failing.
  Verdict verdict = check ? check() : Verdict{{"no check"}};
  response.status = verdict.ok() ? 200 : 503;
  response.set_header("Cache-Control", "no-store");
  response.set_content(VerdictBody(verdict, okStatus), kJsonContentType);
}

}  // namespace

// Worked case: reasons {"a", "b\"c"} give {"status":"unavailable","reasons":["a","b\"c"]} and a
// newline; an ok verdict gives {"status":"<okStatus>"}, with okStatus inserted as it is.
std::string VerdictBody(const Verdict& verdict, const char* okStatus) {
  if (verdict.ok()) return std::string("{\"status\":\"") + okStatus + "\"}\n";
  std::string body = "{\"status\":\"unavailable\",\"reasons\":[";
  for (size_t i = 0; i < verdict.reasons.size(); ++i) {
    if (i > 0) body += ',';
    AppendJsonString(&body, verdict.reasons[i]);
  }
  body += "]}\n";
  return body;
}

// registry_ is a reference the /metrics handler uses on the serving threads, so the registry must
// outlive the endpoint.
HttpEndpoint::HttpEndpoint(metrics::Registry& registry, EndpointChecks checks)
    : registry_(registry), checks_(std::move(checks)) {}

// Stopping here joins every thread before registry_ and checks_ are destroyed.
HttpEndpoint::~HttpEndpoint() {
  Stop();
}

bool HttpEndpoint::Start(const std::string& address, uint16_t port, std::string* error) {
  if (server_ != nullptr) {
    *error = "already started";
    return false;
  }
  auto server = std::make_unique<httplib::Server>();
  // httplib calls this factory when the accept loop starts, so each run gets a new pool of
  // kEndpointThreads workers and kEndpointQueue slots.
  server->new_task_queue = [] { return new BoundedPool(kEndpointThreads, kEndpointQueue); };
  // The library's own options would let a second process listen on the same port.
  server->set_socket_options([](socket_t socket) { platform::SocketAllowAddressReuse(socket); });
  // One request per connection: a served connection is closed rather than holding a worker while
  // it idles.
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(kEndpointIoTimeoutSeconds, 0);
  server->set_write_timeout(kEndpointIoTimeoutSeconds, 0);
  server->set_payload_max_length(kEndpointBodyBytes);
  // Runs before route lookup, so any method other than GET or HEAD gets 405 with the Allow header
  // whatever the path; GET and HEAD go on to the routes, where an unknown path gets 404.
  server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("only GET\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // The process figures are appended to the registry's text, so they always come after the
    // registry's own families.
    std::string text = registry_.Expose();
    metrics::TextWriter writer(&text);
    WriteProcessFigures(writer);
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(text), kMetricsContentType);
  });
  server->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    Answer(response, checks_.live, "ok");
  });
  server->Get("/readyz", [this](const httplib::Request&, httplib::Response& response) {
    Answer(response, checks_.ready, "ready");
  });
  // An exception thrown by a handler, a check included, becomes a plain 500; the exception itself
  // is dropped.
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("internal error\n", "text/plain");
      });
  if (port == 0) {
    // A return of zero or less means the bind failed; otherwise it is the port the system chose,
    // which port() then reports.
    int bound = server->bind_to_any_port(address);
    if (bound <= 0) {
      *error = "cannot listen on " + address;
      return false;
    }
    port_ = static_cast<uint16_t>(bound);
  } else {
    if (!server->bind_to_port(address, port)) {
      *error = "cannot listen on " + address + " port " + std::to_string(port);
      return false;
    }
    port_ = port;
  }
  // server_ is set only after a successful bind, so after a failed Start it stays null, Stop does
  // nothing and Start may be called again.
  server_ = std::move(server);
  httplib::Server* serving = server_.get();
  // Shared between this thread and the serving thread, so the flag lives as long as either of them
  // needs it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    // std::thread throws std::system_error when no thread can be created; the bound server is then
    // dropped and Start fails.
    thread_ = std::thread([serving, ended] {
      serving->listen_after_bind();
      ended->store(true);
    });
  } catch (const std::system_error&) {
    server_.reset();
    *error = "no thread to serve it";
    return false;
  }
  // Stop only reaches a server whose loop runs: wait for it to begin.
  while (!serving->is_running() && !ended->load()) {
    // Polls every millisecond until the loop runs or has already returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop returned without ever running: Stop joins the thread and drops the server before the
  // failure is returned.
  if (ended->load()) {
    Stop();
    *error = "the accept loop ended at once";
    return false;
  }
  return true;
}

void HttpEndpoint::Stop() {
  // Returns at once when Start never succeeded or Stop already ran, so calling it twice is
  // harmless.
  if (server_ == nullptr) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  // The server is released only after the join, because the serving thread uses it through a raw
  // pointer until then.
  server_.reset();
}

}  // namespace admin
