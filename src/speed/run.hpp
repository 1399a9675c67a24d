#pragma once
// The two drivers of a speed check: the requester's thread (offer, wait for the decision,
// open the measuring connection and measure from the client side) and the responder's
// service of a "speed_run" request on the inbound connection's own thread.

#include <array>
#include <memory>
#include <string>

#include "model/json.hpp"
#include "model/result.hpp"
#include "model/views.hpp"
#include "platform/tls.hpp"

namespace model {
struct Runtime;
}

namespace speed {

inline constexpr std::size_t LATENCY_PROBES = 10;

// Creates the outgoing check with the peer and starts its speed_check_thread; the new id.
Result<std::string> start_speed_check(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id);

// Thread body: runs the requester's driver; its failure fails the check while it is active.
void speed_check_thread(std::shared_ptr<model::Runtime> runtime, model::Peer peer, std::string check_id);

Status run_speed_check_requester(model::Runtime& runtime, const model::Peer& peer, const std::string& check_id);

// Whether the frame read back for latency probe `probe` echoes it. Any other number is a
// wrong echo; a value that is no number fails with the reader's text.
Status check_probe_echo(const model::JsonNode& echo, std::uint32_t probe);

// The mean of the 5th and 6th smallest sample.
double latency_of(std::array<double, LATENCY_PROBES> samples);

// Admits a "speed_run" of the device `asker` and serves the measuring exchange on the
// stream, writing every frame itself. On failure the caller writes {"error": text}.
Status handle_speed_run(model::Runtime& runtime, const std::string& asker, const model::JsonNode& data,
                        platform::TlsStream& stream);

}  // namespace speed
