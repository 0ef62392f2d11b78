// The service's metrics: one process-wide registry and one accessor per figure, so that any part
// of the service counts in one line without knowing who scrapes.
//
//   rovuzavevu_requests_total{kind,code}            answered client requests by request kind and
//                                                   response code
//   rovuzavevu_request_duration_seconds{kind}       from the request read whole to its response
//                                                   written, the processor-mutex wait included
//   rovuzavevu_processor_mutex_wait_seconds         how long each turn waited for the mutex
//   rovuzavevu_processor_mutex_timeouts_total       turns that gave up waiting
//   rovuzavevu_client_connections_open              client connections being served
//   rovuzavevu_client_connections_refused_total     connections closed at the connection cap
//   rovuzavevu_request_bytes_in_flight              bytes of request bodies held
//   rovuzavevu_node_failures_total{node,reason}     failed node operations (requests and probes)
//   rovuzavevu_recorder_records_pending             records waiting to be written (memory, spool)
//   rovuzavevu_recorder_records_written_total       records the database took
//   rovuzavevu_recorder_failing                     1 while the recorder cannot reach the database
//   rovuzavevu_database_errors_total                failed database calls (connects, statements)
//
// The node table (rovuzavevu_node_up, rovuzavevu_node_records) and the process figures are read
// at the moment of a scrape by collectors of the parts that own them. The accessors make a child
// on first use; keep the reference where the count is on a hot path.
#pragma once

#include <string_view>

#include "metrics/registry.h"

namespace metrics {

Registry& ServiceRegistry();

Counter& RequestsAnswered(std::string_view kind, std::string_view code);
Histogram& RequestDuration(std::string_view kind);
Histogram& ProcessorMutexWait();
Counter& ProcessorMutexTimeouts();
Gauge& ClientConnectionsOpen();
Counter& ClientConnectionsRefused();
Gauge& RequestBytesInFlight();
// node is "host:port"; reason is one word from a fixed set (nodeproto's failure reasons).
Counter& NodeFailures(std::string_view node, std::string_view reason);
Gauge& RecorderRecordsPending();
Counter& RecorderRecordsWritten();
Gauge& RecorderFailing();
Counter& DatabaseErrors();

}  // namespace metrics
