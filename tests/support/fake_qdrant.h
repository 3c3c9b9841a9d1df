// A Qdrant server on loopback for tests: a cpp-httplib server on an
// ephemeral port of 127.0.0.1 that keeps collections and points in memory
// and answers the REST calls the graph ledger makes, in Qdrant's own shapes
// and with its own checks:
//
//   GET    /collections/{name}                  404 when missing
//   PUT    /collections/{name}                  {"vectors": {"size", "distance"}}
//   DELETE /collections/{name}
//   PUT    /collections/{name}/points?wait=…    {"points": [{"id", "vector", "payload"}]}
//   POST   /collections/{name}/points/scroll    limit, offset, filter, with_payload, with_vector
//   POST   /collections/{name}/points/count     exact, filter
//
// Point ids are unsigned integers or UUID texts; scrolling goes in id order
// and answers next_page_offset. Filters take "must", "should" and
// "must_not" lists of {"key", "match": {"value"}} conditions. Malformed
// bodies are refused with 400, as Qdrant refuses them, so a test sees a
// request a real server would not accept.
//
//   FakeQdrant qdrant;
//   run_velmor({"seed"}, {.env = qdrant.env()});
//   EXPECT_EQ(qdrant.payloads("thinkweave_memories").size(), 2u);
//
// Every request is recorded; faults are scripted with fail_next and
// lose_writes. All members are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velmor::testing {

// One request as the fake received it.
struct QdrantRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // "wait=true", or empty
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
  // "PUT /collections/x/points": method and path, for comparing orders.
  std::string line() const { return method + " " + path; }
};

class FakeQdrant {
 public:
  // With `api_key`, every request must carry it in the "api-key" header or
  // is answered 401.
  explicit FakeQdrant(std::optional<std::string> api_key = std::nullopt);
  ~FakeQdrant();
  FakeQdrant(const FakeQdrant&) = delete;
  FakeQdrant& operator=(const FakeQdrant&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  int port() const { return port_; }
  // QDRANT_URL (and QDRANT_API_KEY when the fake has one).
  std::map<std::string, std::string> env() const;
  // Sets the same on `config`.
  void configure(core::Config& config) const;

  std::vector<std::string> collections() const;
  bool has_collection(const std::string& name) const;
  // The stored points of a collection in id order, as {"id", "payload",
  // "vector"} objects; empty when the collection is missing.
  std::vector<nlohmann::json> points(const std::string& collection) const;
  // Their payloads only.
  std::vector<nlohmann::json> payloads(const std::string& collection) const;
  // Creates a collection directly (vectors of `size`), without a request.
  void create_collection(const std::string& name, int size = 4);
  // Stores a point directly, without a request. `id` is an unsigned integer
  // or a UUID text.
  void put_point(const std::string& collection, const nlohmann::json& id, nlohmann::json payload);

  // The next `times` requests with this method and path (without query)
  // are answered `status` with `body` and change nothing.
  void fail_next(std::string method, std::string path, int status, std::string body, int times = 1);
  // Upserts answer success and store nothing.
  void lose_writes(bool lose);

  std::vector<QdrantRequest> requests() const;
  void clear_requests();

 private:
  using PointKey = std::variant<std::uint64_t, std::string>;
  struct Collection {
    int size = 4;
    std::string distance;
    std::map<PointKey, std::pair<nlohmann::json, nlohmann::json>> points;  // vector, payload
  };
  struct Fault {
    std::string method;
    std::string path;
    int status = 500;
    std::string body;
    int times = 1;
  };
  struct Answer {
    int status = 200;
    nlohmann::json body;
  };

  void serve(const httplib::Request& request, httplib::Response& response);
  Answer route(const QdrantRequest& request);
  Answer collection_call(const std::string& method, const std::string& name, const nlohmann::json& body);
  Answer upsert(Collection& collection, const nlohmann::json& body);
  Answer scroll(const Collection& collection, const nlohmann::json& body) const;
  Answer count(const Collection& collection, const nlohmann::json& body) const;

  std::optional<std::string> api_key_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Collection> collections_;
  std::vector<Fault> faults_;
  bool lose_writes_ = false;
  std::uint64_t operation_id_ = 0;
  std::vector<QdrantRequest> requests_;
};

}  // namespace velmor::testing
