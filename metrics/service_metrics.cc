/*
 * Holds the service's single metrics registry and hands out its children. Every family is a member
 * of one ServiceFamilies object, made on first use and never destroyed, whose initialisers add the
 * families in exposition order. Children without labels are made in the constructor so that they
 * are exposed at 0 from the first scrape. Accessors without labels keep their child in a
 * function-local static reference and return it without any lock after the first call; accessors
 * with labels look the child up on each call under the family's lock, so callers on hot paths keep
 * the returned reference.
 */
#include "metrics/service_metrics.h"

namespace metrics {
namespace {

// Every family of the service, made in the order of the exposition.
struct ServiceFamilies {
  // Declared first so it is constructed before the family initialisers below call into it.
  Registry registry;
  Family<Counter>& requests = registry.AddCounter(
      "rovuzavevu_requests_total", "Answered client requests by request kind and response code.",
      {"kind", "code"});
  Family<Histogram>& requestDuration = registry.AddHistogram(
      "rovuzavevu_request_duration_seconds",
      "Time from a client request read whole to its response written, by request kind.", {"kind"},
      DurationBounds());
  Family<Histogram>& mutexWait = registry.AddHistogram(
      "rovuzavevu_processor_mutex_wait_seconds",
      "Time each request or health check waited for the processor mutex.", {}, DurationBounds());
  Family<Counter>& mutexTimeouts = registry.AddCounter(
      "rovuzavevu_processor_mutex_timeouts_total", "Waits for the processor mutex that gave up.");
  Family<Gauge>& connectionsOpen =
      registry.AddGauge("rovuzavevu_client_connections_open", "Client connections being served.");
  Family<Counter>& connectionsRefused = registry.AddCounter(
      "rovuzavevu_client_connections_refused_total",
      "Client connections closed at once because the connection cap was reached.");
  Family<Gauge>& bytesInFlight = registry.AddGauge(
      "rovuzavevu_request_bytes_in_flight", "Bytes of client request bodies held by the service.");
  Family<Counter>& nodeFailures = registry.AddCounter(
      "rovuzavevu_node_failures_total",
      "Failed node operations (client requests and health probes) by node and reason.",
      {"node", "reason"});
  Family<Gauge>& recorderPending = registry.AddGauge(
      "rovuzavevu_recorder_records_pending",
      "Records waiting to be written to the database, in memory and in the spool.");
  Family<Counter>& recorderWritten = registry.AddCounter(
      "rovuzavevu_recorder_records_written_total", "Records the database took from the recorder.");
  Family<Gauge>& recorderFailing = registry.AddGauge(
      "rovuzavevu_recorder_failing", "1 while the recorder cannot reach the database, else 0.");
  Family<Counter>& databaseErrors = registry.AddCounter(
      "rovuzavevu_database_errors_total", "Failed database calls (connects and statements).");

  // The labelled families requests, requestDuration and nodeFailures get no child here and stay
  // out of the exposition until a first Labelled call.
  ServiceFamilies() {
    // The figures without labels are there from the start, at 0.
    mutexWait.Only();
    mutexTimeouts.Only();
    connectionsOpen.Only();
    connectionsRefused.Only();
    bytesInFlight.Only();
    recorderPending.Only();
    recorderWritten.Only();
    recorderFailing.Only();
    databaseErrors.Only();
  }
};

ServiceFamilies& Families() {
  // Never destroyed: threads that outlive main may still count.
  static ServiceFamilies* families = new ServiceFamilies();
  return *families;
}

}  // namespace

Registry& ServiceRegistry() {
  return Families().registry;
}

Counter& RequestsAnswered(std::string_view kind, std::string_view code) {
  // A linear search of the family's children under its lock on every call; each new kind and code
  // pair adds a child that is never removed.
  return Families().requests.Labelled({kind, code});
}
Histogram& RequestDuration(std::string_view kind) {
  return Families().requestDuration.Labelled({kind});
}
Histogram& ProcessorMutexWait() {
  // Initialised once on the first call; every accessor without labels below follows the same
  // pattern.
  static Histogram& histogram = Families().mutexWait.Only();
  return histogram;
}
Counter& ProcessorMutexTimeouts() {
  static Counter& counter = Families().mutexTimeouts.Only();
  return counter;
}
Gauge& ClientConnectionsOpen() {
  static Gauge& gauge = Families().connectionsOpen.Only();
  return gauge;
}
Counter& ClientConnectionsRefused() {
  static Counter& counter = Families().connectionsRefused.Only();
  return counter;
}
Gauge& RequestBytesInFlight() {
  static Gauge& gauge = Families().bytesInFlight.Only();
  return gauge;
}
Counter& NodeFailures(std::string_view node, std::string_view reason) {
  // Node and reason values must come from a bounded set, since every pair seen stays in the
  // exposition.
  return Families().nodeFailures.Labelled({node, reason});
}
Gauge& RecorderRecordsPending() {
  static Gauge& gauge = Families().recorderPending.Only();
  return gauge;
}
Counter& RecorderRecordsWritten() {
  static Counter& counter = Families().recorderWritten.Only();
  return counter;
}
Gauge& RecorderFailing() {
  static Gauge& gauge = Families().recorderFailing.Only();
  return gauge;
}
Counter& DatabaseErrors() {
  static Counter& counter = Families().databaseErrors.Only();
  return counter;
}

}  // namespace metrics
