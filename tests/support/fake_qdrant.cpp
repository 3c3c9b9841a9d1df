/*
 * Serves an in-memory imitation of a vector store's REST interface for tests. Each HTTP request
 * lands in serve, which records it, checks the api-key header and the scripted faults, and then
 * hands it to route. Route splits the path into a collection name and a tail and dispatches to
 * collection_call, upsert, scroll or count; each of these validates its body and returns an Answer
 * in the server's result, status and time shape. One mutex guards the collections, faults, request
 * log and counters, and serve holds it for the whole request, so server threads and the test's
 * direct calls see one consistent state. Point ids pass through point_key, so integer and UUID ids
 * share one ordered map.
 */
#include "support/fake_qdrant.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace velmor::testing {
namespace {

using nlohmann::json;

// Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Success puts the result beside status "ok" and a fixed time, while errors put the message under
// status.error and carry no result field.
json ok(json result) { return {{"result", std::move(result)}, {"status", "ok"}, {"time", 0.000042}}; }
json error_body(const std::string& message) { return {{"status", {{"error", message}}}, {"time", 0.000011}}; }

// Also true for an empty text; uuid_of calls it only on exactly 32 characters.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A UUID in its simple or hyphenated form, as Qdrant stores it: lower-case
// and hyphenated.
std::optional<std::string> uuid_of(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    // A 36-character text must have its hyphens exactly at offsets 8, 13, 18 and 23, and the other
    // 32 characters are collected as the digits.
    for (std::size_t i : {8u, 13u, 18u, 23u})
      if (text[i] != '-') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) digits += text[i];
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  if (!is_hex(digits)) return std::nullopt;
  digits = lower(digits);
  // Regroups the 32 digits as 8-4-4-4-12: for example, "ABCDEF01" repeated four times becomes
  // "abcdef01-abcd-ef01-abcd-ef01abcdef01", so both spellings find the same stored point.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// Turns a stored key back into a JSON id: a number for integer keys, and the normalized UUID text
// otherwise.
json key_json(const std::variant<std::uint64_t, std::string>& key) {
  if (const auto* n = std::get_if<std::uint64_t>(&key)) return *n;
  return std::get<std::string>(key);
}

// Maps a JSON id to a map key, or to nullopt when it is not a valid id. A non-negative integer is
// accepted whether the parser stored it as signed or unsigned, while negatives and floats are
// refused, and strings must be UUIDs. Because std::variant orders by alternative first, every
// integer key sorts before every UUID key, and that fixes the order in which scroll pages through
// points.
std::optional<std::variant<std::uint64_t, std::string>> point_key(const json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  if (id.is_string())
    if (auto uuid = uuid_of(id.get<std::string>())) return *uuid;
  return std::nullopt;
}

// The reason a filter is malformed, or nullopt.
std::optional<std::string> filter_problem(const json& filter) {
  if (!filter.is_object()) return "filter must be an object";
  // Any top-level key other than the three clause names refuses the whole filter, and the first
  // such key found is named in the message.
  for (const auto& [clause, conditions] : filter.items()) {
    if (clause != "must" && clause != "should" && clause != "must_not")
      return "unknown field `" + clause + "`, expected one of `should`, `min_should`, `must`, `must_not`";
    // A null clause counts as absent, just as matches() treats any clause that is not an array as
    // an empty list.
    if (conditions.is_null()) continue;
    if (!conditions.is_array()) return "`" + clause + "` must be a list of conditions";
    // Each condition must be {"key": text, "match": {"value": v}} with v a string, integer or
    // boolean; floats, nulls and objects are refused, so condition_holds can rely on this shape.
    for (const auto& condition : conditions) {
      if (!condition.is_object() || !condition.contains("key") || !condition["key"].is_string() ||
          !condition.contains("match") || !condition["match"].is_object() ||
          !condition["match"].contains("value"))
        return "data did not match any variant of untagged enum Condition";
      const json& value = condition["match"]["value"];
      if (!value.is_string() && !value.is_number_integer() && !value.is_boolean())
        return "data did not match any variant of untagged enum ValueVariants";
    }
  }
  return std::nullopt;
}

// A condition holds when the payload has the key and its value equals the wanted one or, for an
// array value, contains it; a missing key never holds. For example, payload {"tags": ["a","b"]}
// holds for value "b", and {"n": 2} holds for value 2 but not for "2".
bool condition_holds(const json& condition, const json& payload) {
  const std::string& key = condition["key"].get_ref<const std::string&>();
  if (!payload.is_object() || !payload.contains(key)) return false;
  const json& stored = payload[key];
  const json& wanted = condition["match"]["value"];
  if (stored.is_array()) return std::find(stored.begin(), stored.end(), wanted) != stored.end();
  return stored == wanted;
}

// A null or absent filter matches everything. Every "must" condition has to hold, no "must_not"
// condition may hold, and when "should" is non-empty at least one of its conditions has to hold,
// so a missing key fails "must" but passes "must_not".
bool matches(const json& filter, const json& payload) {
  if (!filter.is_object()) return true;
  // Yields a copy of the clause's list, or an empty array when the clause is missing or is not an
  // array.
  auto list = [&](const char* clause) {
    return filter.contains(clause) && filter[clause].is_array() ? filter[clause] : json::array();
  };
  for (const auto& c : list("must"))
    if (!condition_holds(c, payload)) return false;
  for (const auto& c : list("must_not"))
    if (condition_holds(c, payload)) return false;
  json should = list("should");
  if (!should.empty() &&
      std::none_of(should.begin(), should.end(), [&](const json& c) { return condition_holds(c, payload); }))
    return false;
  return true;
}

// Returns the first key of the body that is not in `known`, in the object's own iteration order,
// or nullopt when every key is expected; the handlers use it to refuse bodies with extra fields.
std::optional<std::string> unknown_field(const json& body, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : body.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) return key;
  return std::nullopt;
}

}  // namespace

// Case-insensitive because serve stores header names lower-cased; the first header with that name
// wins.
std::optional<std::string> QdrantRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

nlohmann::json QdrantRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeQdrant::FakeQdrant(std::optional<std::string> api_key)
    : api_key_(std::move(api_key)), server_(std::make_unique<httplib::Server>()) {
  // A single handler covers every path under all four methods, so routing and its 404 answers come
  // from route rather than from cpp-httplib.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  // Binding before the thread starts fixes port_, so url() is valid once the constructor returns;
  // a non-positive result means no port was bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake qdrant: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // On timeout the thread may still be inside listen, and destroying a joinable std::thread during
  // the throw would call std::terminate, so it is detached instead.
  if (!server_->is_running()) {
    thread_.detach();
    throw std::runtime_error("fake qdrant: server did not start");
  }
}

// stop() ends the accept loop so that join can return; the constructor's wait for is_running is
// what lets this stop take effect.
FakeQdrant::~FakeQdrant() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeQdrant::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::map<std::string, std::string> FakeQdrant::env() const {
  std::map<std::string, std::string> vars{{"QDRANT_URL", url()}};
  if (api_key_) vars["QDRANT_API_KEY"] = *api_key_;
  return vars;
}

// Assigns the key even when it is nullopt, so a config that already had a key loses it.
void FakeQdrant::configure(core::Config& config) const {
  config.qdrant_url = url();
  config.qdrant_api_key = api_key_;
}

std::vector<std::string> FakeQdrant::collections() const {
  // Copied out under the lock; names come in the map's sorted order.
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, c] : collections_) names.push_back(name);
  return names;
}

bool FakeQdrant::has_collection(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return collections_.count(name) > 0;
}

// Built as copies under the lock, so the test can read them while the server keeps serving; ids
// come out in the same order scroll uses.
std::vector<json> FakeQdrant::points(const std::string& collection) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  auto it = collections_.find(collection);
  if (it == collections_.end()) return out;
  for (const auto& [key, point] : it->second.points)
    out.push_back({{"id", key_json(key)}, {"vector", point.first}, {"payload", point.second}});
  return out;
}

std::vector<json> FakeQdrant::payloads(const std::string& collection) const {
  std::vector<json> out;
  // Calls points(), which takes the mutex itself, so this method must not hold the lock, since
  // std::mutex is not recursive.
  for (auto& point : points(collection)) out.push_back(std::move(point["payload"]));
  return out;
}

// Replaces any collection of that name and drops its points; the distance is fixed to "Euclid".
void FakeQdrant::create_collection(const std::string& name, int size) {
  std::lock_guard lock(mutex_);
  collections_[name] = Collection{size, "Euclid", {}};
}

// The id is checked before locking, and at() throws std::out_of_range when the collection does not
// exist. The stored vector is `size` zeros (four 0.0 for the default size), and a point already
// under the same key is overwritten.
void FakeQdrant::put_point(const std::string& collection, const json& id, json payload) {
  auto key = point_key(id);
  if (!key) throw std::invalid_argument("fake qdrant: bad point id " + id.dump());
  std::lock_guard lock(mutex_);
  auto& c = collections_.at(collection);
  c.points[*key] = {json(std::vector<double>(static_cast<std::size_t>(c.size), 0.0)), std::move(payload)};
}

// Faults are kept in the order they were added, and serve answers from the first one whose method
// and path match, so a second fault for the same call only takes over after the first is used up.
void FakeQdrant::fail_next(std::string method, std::string path, int status, std::string body, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(method), std::move(path), status, std::move(body), times});
}

// Upsert reads this flag under the same lock, and validation still runs, so malformed bodies still
// get their 400.
void FakeQdrant::lose_writes(bool lose) {
  std::lock_guard lock(mutex_);
  lose_writes_ = lose;
}

std::vector<QdrantRequest> FakeQdrant::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeQdrant::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeQdrant::serve(const httplib::Request& req, httplib::Response& res) {
  // Header names are lower-cased on arrival, which header() relies on. The query joins the parsed
  // parameters as "k=v" pairs with "&", so ?wait=true gives "wait=true".
  QdrantRequest seen{req.method, req.path, "", {}, req.body};
  for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
  for (const auto& [k, v] : req.headers) seen.headers.emplace_back(lower(k), v);

  // The lock is held for the rest of the request, route included, so requests are handled one at a
  // time against the shared state.
  std::lock_guard lock(mutex_);
  // Requests are recorded before the key check, so refused requests still appear in requests().
  requests_.push_back(seen);
  // A missing header compares as nullopt and fails, just as a wrong value does.
  if (api_key_ && seen.header("api-key") != api_key_) {
    res.status = 401;
    res.set_content("Must provide an API key or an Authorization bearer token", "text/plain");
    return;
  }
  // Faults apply only after the key check passes, and they answer before route runs, so a faulted
  // request changes no collection. With times 2, the first two matching requests get the fault and
  // the third reaches route.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != seen.method || it->path != seen.path) continue;
    res.status = it->status;
    res.set_content(it->body, "application/json");
    // The loop returns right after erasing, so the invalidated iterator is never advanced.
    if (--it->times <= 0) faults_.erase(it);
    return;
  }
  Answer answer = route(seen);
  res.status = answer.status;
  // A charset keeps cpp-httplib from compressing answers (brotli at its
  // default quality costs tens of milliseconds per scroll page).
  res.set_content(answer.body.dump(), "application/json; charset=utf-8");
}

// Splits the path after "/collections/" into a name and a tail: "/collections/mem/points/scroll"
// gives name "mem" and tail "/points/scroll", while "/collections/mem" gives an empty tail, which
// makes it a collection-level call. The path carries no query, so "?wait=true" has no effect.
FakeQdrant::Answer FakeQdrant::route(const QdrantRequest& request) {
  const std::string prefix = "/collections/";
  if (!request.path.starts_with(prefix)) return {404, error_body("Not found")};
  std::string rest = request.path.substr(prefix.size());
  std::string name = rest.substr(0, rest.find('/'));
  std::string tail = rest.substr(name.size());

  // An empty body stays null, which collection_call accepts for GET and DELETE; text that is not
  // JSON is refused before any routing.
  json body;
  if (!request.body.empty()) {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return {400, error_body("Format error in JSON body: expected value")};
  }
  if (tail.empty()) return collection_call(request.method, name, body);

  // The missing-collection check comes before the body check, so a request to an absent collection
  // gets 404 even when it has no body.
  auto found = collections_.find(name);
  if (found == collections_.end())
    return {404, error_body("Not found: Collection `" + name + "` doesn't exist!")};
  if (!body.is_object()) return {400, error_body("Format error in JSON body: expected an object")};
  if (tail == "/points" && request.method == "PUT") return upsert(found->second, body);
  if (tail == "/points/scroll" && request.method == "POST") return scroll(found->second, body);
  if (tail == "/points/count" && request.method == "POST") return count(found->second, body);
  return {404, error_body("Not found")};
}

// GET reports the collection's size, distance and points_count; DELETE answers 200 with true or
// false depending on whether the collection existed; PUT creates one.
FakeQdrant::Answer FakeQdrant::collection_call(const std::string& method, const std::string& name,
                                               const json& body) {
  auto found = collections_.find(name);
  if (method == "GET") {
    if (found == collections_.end())
      return {404, error_body("Not found: Collection `" + name + "` doesn't exist!")};
    const Collection& c = found->second;
    return {200, ok({{"status", "green"},
                     {"optimizer_status", "ok"},
                     {"points_count", c.points.size()},
                     {"segments_count", 1},
                     {"config", {{"params", {{"vectors", {{"size", c.size}, {"distance", c.distance}}}}}}}})};
  }
  if (method == "DELETE") {
    bool existed = found != collections_.end();
    if (existed) collections_.erase(found);
    return {200, ok(existed)};
  }
  if (method != "PUT") return {404, error_body("Not found")};
  if (!body.is_object() || !body.contains("vectors") || !body["vectors"].is_object())
    return {400, error_body("Format error in JSON body: missing field `vectors`")};
  const json& vectors = body["vectors"];
  static const std::vector<std::string> distances = {"Cosine", "Euclid", "Dot", "Manhattan"};
  // The size has to be an unsigned integer of at least 1, so 0, negatives, floats and text are
  // refused; the distance has to match one of the four names exactly, case included.
  if (!vectors.contains("size") || !vectors["size"].is_number_unsigned() || vectors["size"].get<int>() < 1)
    return {400, error_body("Format error in JSON body: invalid vector size")};
  if (!vectors.contains("distance") || !vectors["distance"].is_string() ||
      std::find(distances.begin(), distances.end(), vectors["distance"].get<std::string>()) == distances.end())
    return {400, error_body("Format error in JSON body: unknown variant of `distance`")};
  // The existence check comes after validation, so a malformed body for an existing collection
  // gets 400, not 409.
  if (found != collections_.end())
    return {409, error_body("Wrong input: Collection `" + name + "` already exists!")};
  collections_[name] = Collection{vectors["size"].get<int>(), vectors["distance"].get<std::string>(), {}};
  return {200, ok(true)};
}

// Upserts all or nothing: each point is validated into `accepted` first, and the collection is
// touched only after the last one passes, so one bad point leaves the stored points as they were.
// For example, with collection size 4, a point whose vector has 3 numbers answers "expected dim:
// 4, got 3" and nothing from the batch is stored.
FakeQdrant::Answer FakeQdrant::upsert(Collection& collection, const json& body) {
  // "batch" is an allowed field, but the body must still carry a "points" array or the check below
  // refuses it.
  if (auto field = unknown_field(body, {"points", "batch", "shard_key", "update_filter"}))
    return {400, error_body("Format error in JSON body: unknown field `" + *field + "`")};
  if (!body.contains("points") || !body["points"].is_array())
    return {400, error_body("Format error in JSON body: data did not match any variant of untagged enum PointInsertOperations")};
  std::vector<std::pair<std::variant<std::uint64_t, std::string>, std::pair<json, json>>> accepted;
  for (const auto& point : body["points"]) {
    if (!point.is_object() || !point.contains("id"))
      return {400, error_body("Format error in JSON body: missing field `id`")};
    auto key = point_key(point["id"]);
    if (!key) return {400, error_body("Format error in JSON body: invalid point id " + point["id"].dump())};
    const json* vector = point.contains("vector") ? &point["vector"] : nullptr;
    if (!vector || !vector->is_array() ||
        !std::all_of(vector->begin(), vector->end(), [](const json& v) { return v.is_number(); }))
      return {400, error_body("Format error in JSON body: missing field `vector`")};
    if (vector->size() != static_cast<std::size_t>(collection.size))
      return {400, error_body("Wrong input: Vector dimension error: expected dim: " + std::to_string(collection.size) +
                              ", got " + std::to_string(vector->size()))};
    // An absent or null payload is stored as {}, so payloads() never returns null for an upserted
    // point.
    json payload = point.contains("payload") ? point["payload"] : json();
    if (!payload.is_null() && !payload.is_object())
      return {400, error_body("Format error in JSON body: payload must be an object")};
    accepted.push_back({*key, {*vector, payload.is_null() ? json::object() : payload}});
  }
  // When an id repeats within the batch, the later point overwrites the earlier one. With
  // lose_writes on, the answer is the same 200 and the operation id still advances.
  if (!lose_writes_)
    for (auto& [key, point] : accepted) collection.points[key] = std::move(point);
  return {200, ok({{"operation_id", operation_id_++}, {"status", "completed"}})};
}

// Pages through the points in key order from `offset`, skipping those the filter rejects. The
// limit defaults to 10, and a limit that is zero, negative or not an integer answers 422.
FakeQdrant::Answer FakeQdrant::scroll(const Collection& collection, const json& body) const {
  if (auto field = unknown_field(body, {"offset", "limit", "filter", "with_payload", "with_vector",
                                        "with_vectors", "order_by", "shard_key"}))
    return {400, error_body("Format error in JSON body: unknown field `" + *field + "`")};
  std::size_t limit = 10;
  if (body.contains("limit")) {
    if (!body["limit"].is_number_unsigned() || body["limit"].get<std::uint64_t>() < 1)
      return {422, error_body("Validation error in JSON body: [limit: value 0 invalid, must be 1 or larger]")};
    limit = body["limit"].get<std::size_t>();
  }
  json filter = body.value("filter", json());
  if (!filter.is_null())
    if (auto problem = filter_problem(filter)) return {400, error_body("Format error in JSON body: " + *problem)};
  auto start = collection.points.begin();
  if (body.contains("offset") && !body["offset"].is_null()) {
    auto key = point_key(body["offset"]);
    if (!key) return {400, error_body("Format error in JSON body: invalid offset")};
    // lower_bound lets an offset that names no stored point start at the next larger key.
    start = collection.points.lower_bound(*key);
  }
  // Payloads are included unless with_payload is literally false. with_vector wins over
  // with_vectors when both are given, and both default to off.
  bool with_payload = !body.contains("with_payload") || body["with_payload"] != false;
  bool with_vector = body.value("with_vector", body.value("with_vectors", false));
  json points = json::array();
  json next = nullptr;
  // Points the filter rejects do not count towards the limit. Once the page is full, the next
  // matching point's id becomes next_page_offset, so the offset is null only when no matching
  // point remains. For example, with ids 1 to 5 all matching and limit 2: no offset gives 1 and 2
  // with next 3, offset 3 gives 3 and 4 with next 5, and offset 5 gives 5 with null.
  for (auto it = start; it != collection.points.end(); ++it) {
    if (!matches(filter, it->second.second)) continue;
    if (points.size() == limit) {
      next = key_json(it->first);
      break;
    }
    json point = {{"id", key_json(it->first)}};
    if (with_payload) point["payload"] = it->second.second;
    if (with_vector) point["vector"] = it->second.first;
    points.push_back(std::move(point));
  }
  return {200, ok({{"points", std::move(points)}, {"next_page_offset", next}})};
}

// The count is always exact: "exact" is accepted but never read, and every stored point is tested
// against the filter.
FakeQdrant::Answer FakeQdrant::count(const Collection& collection, const json& body) const {
  if (auto field = unknown_field(body, {"exact", "filter", "shard_key"}))
    return {400, error_body("Format error in JSON body: unknown field `" + *field + "`")};
  json filter = body.value("filter", json());
  if (!filter.is_null())
    if (auto problem = filter_problem(filter)) return {400, error_body("Format error in JSON body: " + *problem)};
  std::uint64_t n = 0;
  for (const auto& [key, point] : collection.points)
    if (matches(filter, point.second)) ++n;
  return {200, ok({{"count", n}})};
}

}  // namespace velmor::testing
