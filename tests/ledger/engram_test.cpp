// The two ledger writers: what they send and what they return.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "ledger/ledger_fixture.h"

namespace velmor::ledger {
namespace {

using nlohmann::json;
using ::testing::MatchesRegex;

// EngramMemory::add returns the stored node and writes one point whose payload has nine keys. The
// id is "mem_" plus 32 lowercase hex digits, the kind is spelled in lower case, and last_accessed
// starts equal to created_at, which must parse as RFC 3339.
TEST_F(LedgerTest, AddingAMemoryWritesItsNineValues) {
  GraphStore store = connected();
  auto node = EngramMemory::add(store, "Uses a standing desk", MemoryKind::Procedural, 0.7);
  ASSERT_TRUE(node) << node.error().long_form();
  EXPECT_THAT(node->id, MatchesRegex("mem_[0-9a-f]{32}"));
  EXPECT_EQ(node->kind, "procedural");
  EXPECT_TRUE(core::parse_rfc3339(node->created_at));
  EXPECT_EQ(node->last_accessed, node->created_at);

  // The tenant point that connecting writes lives in the tenants collection, so the memory is the
  // only point here.
  auto points = qdrant.points("thinkweave_memories");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["id"], point_id(node->id));
  // The payload is compared as one JSON value, so an extra or missing key fails. access_count
  // starts at 0, metadata_json defaults to the text "{}", and tenant comes from connected()'s
  // default.
  EXPECT_EQ(points[0]["payload"], json({{"access_count", 0},
                                        {"content", "Uses a standing desk"},
                                        {"created_at", node->created_at},
                                        {"id", node->id},
                                        {"importance", 0.7},
                                        {"kind", "procedural"},
                                        {"last_accessed", node->created_at},
                                        {"metadata_json", "{}"},
                                        {"tenant", "default"}}));
  // Bodies are built with their keys in ascending order.
  auto upsert = qdrant.requests().back();
  // nlohmann::json keeps object keys sorted and dump() writes no spaces, so parsing and dumping
  // reproduces the body only if it was already compact with keys in ascending order.
  EXPECT_EQ(upsert.body, json::parse(upsert.body).dump());
}

// Importance is capped only from above: 1.7 is stored as 1.0, 0.9 is kept, and -0.3 is kept as it
// is. Adding the same content three times gives three points, so add does not merge by content.
TEST_F(LedgerTest, ImportanceIsCappedAtOneAndSameContentMakesTwoNodes) {
  GraphStore store = connected();
  const std::pair<double, double> cases[] = {{1.7, 1.0}, {0.9, 0.9}, {-0.3, -0.3}};
  for (const auto& [given, stored] : cases) {
    auto node = EngramMemory::add(store, "same words", MemoryKind::Semantic, given);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->importance, stored);
    EXPECT_EQ(node->kind, "semantic");
  }
  auto payloads = qdrant.payloads("thinkweave_memories");
  ASSERT_EQ(payloads.size(), 3u);
  std::set<std::string> ids;
  std::multiset<double> importances;
  for (const auto& p : payloads) {
    ids.insert(p["id"].get<std::string>());
    importances.insert(p["importance"].get<double>());
  }
  EXPECT_EQ(ids.size(), 3u);
  // A multiset ignores the order the scroll returns while still counting each of the three values
  // once.
  EXPECT_EQ(importances, (std::multiset<double>{-0.3, 0.9, 1.0}));
}

// link always returns a fresh "edge_" id. It writes an edge point only when both memories exist,
// so a successful result alone does not show that an edge was stored.
TEST_F(LedgerTest, LinkingReturnsAnEdgeIdEvenWhenNothingIsWritten) {
  GraphStore store = connected();
  auto a = EngramMemory::add(store, "a", MemoryKind::Semantic, 0.5);
  auto b = EngramMemory::add(store, "b", MemoryKind::Semantic, 0.5);
  ASSERT_TRUE(a && b);

  auto dangling = EngramMemory::link(store, a->id, "mem_missing");
  ASSERT_TRUE(dangling);
  EXPECT_THAT(*dangling, MatchesRegex("edge_[0-9a-f]{32}"));
  // "mem_missing" names no stored memory, so nothing reaches the edges collection.
  EXPECT_TRUE(qdrant.points("thinkweave_edges").empty());

  auto edge = EngramMemory::link(store, a->id, b->id);
  ASSERT_TRUE(edge);
  auto edges = qdrant.points("thinkweave_edges");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]["id"], point_id(*edge));
  // The caller passes no weight; 0.8 is what link supplies.
  EXPECT_EQ(edges[0]["payload"]["weight"], 0.8);
  EXPECT_EQ(edges[0]["payload"]["from_id"], a->id);
  EXPECT_EQ(edges[0]["payload"]["to_id"], b->id);
  EXPECT_TRUE(core::parse_rfc3339(edges[0]["payload"]["created_at"].get<std::string>()));
}

// connected("acme") makes both the tenant and the scope of the ingested reason "acme". The manual
// reason has fixed texts, confidence 1.0, source "manual" and use_count 0.
TEST_F(LedgerTest, TheManualReasonIsScopedToTheTenantAndFoundForIt) {
  GraphStore store = connected("acme");
  auto item = ReasoningBankStore::ingest_manual(store);
  ASSERT_TRUE(item) << item.error().long_form();
  EXPECT_THAT(item->id, MatchesRegex("reason_[0-9a-f]{32}"));

  auto payloads = qdrant.payloads("thinkweave_reasons");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], json({{"confidence", 1.0},
                               {"content", "Query Episode-[:HAS_STEP]->ReasonStep and follow NEXT edges."},
                               {"created_at", item->created_at},
                               {"description", "When demoing agent memory, return the ReasonStep chain"},
                               {"id", item->id},
                               {"scope", "acme"},
                               {"source", "manual"},
                               {"task_signature", "demo/path-visibility"},
                               {"tenant", "acme"},
                               {"title", "Show the path"},
                               {"use_count", 0}}));

  // The reason is read back through kFindReasons, where it matches because its scope equals the
  // tenant. Row values are text, and json_string dumps the double 1.0 as "1.0".
  auto found = store.query_map(query::kFindReasons, {{"tenant", "acme"}, {"limit", std::int64_t{5}}});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().at("id"), item->id);
  EXPECT_EQ(found->front().at("confidence"), "1.0");
}

// fail_next makes only the next matching request fail. The expected text is the kind prefix
// "qdrant: " followed by the store's own message, so ingest_manual returns the error without
// wrapping it.
TEST_F(LedgerTest, WriterErrorsAreReturnedUnchanged) {
  GraphStore store = connected();
  qdrant.fail_next("PUT", "/collections/thinkweave_reasons/points", 500, "disk full");
  auto failed = ReasoningBankStore::ingest_manual(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "qdrant: qdrant http 500: disk full");
}

}  // namespace
}  // namespace velmor::ledger
