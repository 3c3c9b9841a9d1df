// GraphStore's connection to Qdrant: the HTTP calls, collections, the
// tenant record, and the point operations the query handlers build on.
#include <fmt/format.h>

#include "core/clock.h"
#include "core/json_depth.h"
#include "core/http_client.h"
#include "core/utf8.h"
#include "ledger/ledger.h"
#include "ledger/values.h"

namespace velmor::ledger {

using nlohmann::json;

namespace {

// Every node type gets a collection, plus one for RELATED_TO edges, in the
// order they are checked and created.
constexpr std::string_view kSuffixes[] = {"tenants", "episodes", "memories", "reasons", "steps", "edges"};

// Qdrant is used as a document store: every point has this vector.
json constant_vector() { return json::array({1.0, 0.0, 0.0, 0.0}); }

// A scroll never reads more than this many non-empty pages.
constexpr int kMaxScrollPages = 1000;
// Points asked for per scroll request; together with kMaxScrollPages this caps one scroll at 128 ×
// 1000 = 128000 payloads.
constexpr int kScrollPage = 128;

Error qdrant_err(std::string message) { return Error::qdrant(std::move(message)); }

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Folds each byte in turn: XOR with the byte, then multiply by the FNV prime, wrapping modulo
// 2^64. Equal ids always give the same point, so upserting an existing id replaces its point.
std::uint64_t point_id(std::string_view node_id) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : node_id) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  // Results 0 and 1 both become 1, so ids hashing to either value share one point.
  return hash <= 1 ? 1 : hash;
}

// Copies ASCII letters and digits and writes "_" for anything else. For graph "my-graph" and
// suffix "tenants" the result is "my_graph_tenants"; graphs such as "a-b" and "a.b" map to the
// same collections.
std::string collection_name(std::string_view graph, std::string_view suffix) {
  std::string name;
  for (std::size_t i = 0; i < graph.size();) {
    auto c = static_cast<unsigned char>(graph[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: a well-formed multi-byte sequence is one.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The lead byte only predicts a length; if is_valid_utf8 rejects those bytes, only the lead
    // byte is consumed and the following bytes are examined on their own.
    if (length > 1 && !core::is_valid_utf8(graph.substr(i, length))) length = 1;
    name += '_';
    i += length;
  }
  // The separator is always added, so an empty graph gives "_tenants".
  name += '_';
  name += suffix;
  return name;
}

GraphStore::GraphStore(const Config& config)
    : base_url_(trim_trailing_slashes(config.qdrant_url)),
      api_key_(config.qdrant_api_key),
      graph_(config.graph),
      tenant_(config.tenant) {}

// The tenant record lives in the "tenants" collection, so collections must exist before
// ensure_tenant runs; the first failure is returned and no store is produced.
Result<GraphStore> GraphStore::connect(const Config& config) {
  GraphStore store(config);
  VELMOR_TRY(store.ensure_collections());
  VELMOR_TRY(store.ensure_tenant());
  return store;
}

Result<json> GraphStore::request(std::string_view method, const std::string& path) {
  return request_json(method, path, json());
}

Result<json> GraphStore::request_json(std::string_view method, const std::string& path,
                                      const json& body) {
  core::HttpRequest call;
  call.method = std::string(method);
  call.url = base_url_ + path;
  call.connect_timeout = connect_timeout_;
  call.timeout = timeout_;
  call.headers.emplace_back("Accept", "application/json");
  // The api-key header is sent only when a key is configured and not empty.
  if (api_key_ && !api_key_->empty()) call.headers.emplace_back("api-key", *api_key_);
  // A null body, as request() passes, sends neither a body nor a Content-Type.
  if (!body.is_null()) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body.dump();
  }
  auto answer = core::http_send(call);
  if (!answer) return fail(qdrant_err("qdrant: " + answer.error().long_form()));
  // A status of 400 or above becomes an error holding the status and at most 240 characters of the
  // body, made valid UTF-8; ensure_collections matches the "http 404" text produced here.
  if (answer->status >= 400) {
    auto text = core::to_valid_utf8(answer->body);
    return fail(qdrant_err(fmt::format("qdrant http {}: {}", answer->status,
                                       core::prefix_chars(text, 240))));
  }
  if (core::json_too_deep(answer->body))
    return fail(qdrant_err("qdrant response was not json: nested too deep"));
  try {
    return json::parse(answer->body);
  } catch (const json::exception& e) {
    return fail(qdrant_err(std::string("qdrant response was not json: ") + e.what()));
  }
}

// Checks each collection with GET in kSuffixes order and creates it only when the GET fails with a
// 404, using 4-dimensional Euclid vectors to match constant_vector. Any other failure stops the
// loop, and collections created before it remain.
Result<void> GraphStore::ensure_collections() {
  for (auto suffix : kSuffixes) {
    std::string path = "/collections/" + col(suffix);
    auto found = request("GET", path);
    if (found) continue;
    const Error& error = found.error();
    if (error.kind() != ErrorKind::Qdrant || error.message().find("http 404") == std::string::npos)
      return fail(error);
    VELMOR_TRY(request_json("PUT", path, {{"vectors", {{"size", 4}, {"distance", "Euclid"}}}}));
  }
  return {};
}

Result<void> GraphStore::ensure_tenant() {
  // An existing record is kept as is, so created_at is written only on the first connect.
  if (VELMOR_TRY(get_payload("tenants", tenant_))) return {};
  return upsert("tenants", tenant_, {{"id", tenant_}, {"created_at", core::rfc3339_now()}});
}

// Scrolls with a filter on the payload field "id" and returns the first match, or an empty
// optional when none matches.
Result<std::optional<json>> GraphStore::get_payload(std::string_view suffix, std::string_view id) {
  json condition = {{"key", "id"}, {"match", {{"value", std::string(id)}}}};
  json filter = {{"must", json::array({condition})}};
  auto payloads = VELMOR_TRY(scroll(suffix, filter));
  if (payloads.empty()) return std::optional<json>();
  return std::optional<json>(std::move(payloads.front()));
}

// Collects each point's payload page by page. It stops at a missing or empty page, at an absent or
// null next_page_offset, or after kMaxScrollPages pages that held points.
Result<std::vector<json>> GraphStore::scroll(std::string_view suffix, const json& filter) {
  std::string path = "/collections/" + col(suffix) + "/points/scroll";
  std::vector<json> payloads;
  json offset;
  for (int pages = 0; pages < kMaxScrollPages;) {
    json body = {{"limit", kScrollPage}, {"with_payload", true}, {"with_vector", false}};
    // A filter without "must" or "should" is dropped, so the scroll then returns every point.
    if (filter.is_object() && (filter.contains("must") || filter.contains("should")))
      body["filter"] = filter;
    // The first request has no offset; each later one sends the offset returned by the previous
    // page.
    if (!offset.is_null()) body["offset"] = offset;
    json answer = VELMOR_TRY(request_json("POST", path, body));

    const json* result = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
    if (!result || !result->is_object()) break;
    auto points = result->find("points");
    if (points == result->end() || !points->is_array() || points->empty()) break;
    for (auto& point : *points)
      if (point.is_object() && point.contains("payload")) payloads.push_back(point["payload"]);
    ++pages;
    auto next = result->find("next_page_offset");
    if (next == result->end() || next->is_null()) break;
    offset = *next;
  }
  return payloads;
}

Result<void> GraphStore::upsert(std::string_view suffix, std::string_view id, const json& payload) {
  // Every point carries the same constant vector, so only the id and payload hold data; wait=true
  // makes the call return after the write is applied.
  json point = {{"id", point_id(id)}, {"vector", constant_vector()}, {"payload", payload}};
  VELMOR_TRY(request_json("PUT", "/collections/" + col(suffix) + "/points?wait=true",
                          {{"points", json::array({point})}}));
  return {};
}

Result<std::uint64_t> GraphStore::count_points(std::string_view suffix) {
  json answer = VELMOR_TRY(request_json("POST", "/collections/" + col(suffix) + "/points/count",
                                        {{"exact", true}}));
  // An answer of any unexpected shape, including a count that is not an unsigned integer, counts
  // as 0 rather than an error.
  if (!answer.is_object()) return 0;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return 0;
  auto count = result->find("count");
  if (count == result->end() || !count->is_number_unsigned()) return 0;
  return count->get<std::uint64_t>();
}

// Counts and drops each collection, then recreates all six empty; the row reports the summed count
// under "deleted".
Result<Rows> GraphStore::delete_all() {
  std::uint64_t total = 0;
  for (auto suffix : kSuffixes) {
    // Each count is taken before its collection is deleted; a failed count adds 0.
    total += count_points(suffix).value_or(0);
    (void)request("DELETE", "/collections/" + col(suffix));
  }
  VELMOR_TRY(ensure_collections());
  return Rows{{{"deleted", std::to_string(total)}}};
}

}  // namespace velmor::ledger
