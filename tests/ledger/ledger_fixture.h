// A graph ledger over a fresh fake Qdrant, for the ledger's own tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "support/fake_qdrant.h"

namespace velmor::ledger {

class LedgerTest : public ::testing::Test {
 protected:
  Config config(const std::string& graph = "thinkweave", const std::string& tenant = "default") const {
    Config c;
    c.graph = graph;
    c.tenant = tenant;
    qdrant.configure(c);
    return c;
  }

  // A connected store; the requests of connecting are forgotten.
  GraphStore connected(const std::string& tenant = "default") {
    auto store = GraphStore::connect(config("thinkweave", tenant));
    EXPECT_TRUE(store) << store.error().long_form();
    qdrant.clear_requests();
    return std::move(*store);
  }

  Rows run(GraphStore& store, std::string_view text, const QueryParams& params = {}) {
    auto rows = store.query_map(text, params);
    EXPECT_TRUE(rows) << rows.error().long_form();
    return rows ? *rows : Rows{};
  }

  // "METHOD /path" of every request since the last clear.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : qdrant.requests()) out.push_back(r.line());
    return out;
  }

  // Requests that change something (PUT or DELETE).
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : qdrant.requests()) n += r.method == "PUT" || r.method == "DELETE";
    return n;
  }

  // The stored payload of node `id` in `collection`; null when absent.
  nlohmann::json payload_of(const std::string& collection, const std::string& id) const {
    for (const auto& point : qdrant.points(collection))
      if (point["id"] == point_id(id)) return point["payload"];
    return nullptr;
  }

  testing::FakeQdrant qdrant;
};

}  // namespace velmor::ledger
