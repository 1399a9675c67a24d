/*
 * Turns speed-check records into ordered JSON objects whose keys follow the JsonRecord tables in
 * state.hpp, so written and parsed records share one layout; an absent upload, download or error
 * becomes null, and the deadline is never written.
 */
#include "speed/state.hpp"

namespace speed {

namespace {

// Null for a direction that has no figures yet; otherwise the five Metric fields.
nlohmann::ordered_json optional_metric(const std::optional<Metric>& metric) {
    return metric ? metric_fields(*metric) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json metric_fields(const Metric& metric) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["bytes"] = metric.bytes;
    object["seconds"] = model::json_float(metric.seconds);
    object["currentMbps"] = model::json_float(metric.current_mbps);
    object["averageMbps"] = model::json_float(metric.average_mbps);
    object["complete"] = metric.complete;
    return object;
}

// Writes the twelve fields in the same order as JsonRecord<SpeedCheck>, so a change to either list
// must be made in both.
nlohmann::ordered_json speed_check_fields(const SpeedCheck& check) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["checkId"] = check.check_id;
    object["peerId"] = check.peer_id;
    object["outgoing"] = check.outgoing;
    object["status"] = check.status;
    object["phase"] = check.phase;
    object["upload"] = optional_metric(check.upload);
    object["download"] = optional_metric(check.download);
    object["latencyMs"] = model::json_float(check.latency_ms);
    object["localAddress"] = check.local_address;
    object["remoteAddress"] = check.remote_address;
    object["timestamp"] = check.timestamp;
    object["error"] = check.error ? nlohmann::ordered_json(*check.error) : nlohmann::ordered_json(nullptr);
    return object;
}

}  // namespace speed
