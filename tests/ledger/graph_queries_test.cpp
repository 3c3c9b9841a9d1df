// The recognised query texts over a fake Qdrant: what each one writes and
// returns, and what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger/ledger_fixture.h"

namespace velmor::ledger {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes each element a std::string, so the braced list in the loop below has a single element type
// and QueryParam holds text rather than a pointer.
std::string s(const char* text) { return text; }

// Builds kCreateMemory parameters with access_count 0. importance is a QueryParam so a test can
// pass either a number or a text.
QueryParams memory(const std::string& id, const std::string& content, const std::string& kind,
                   QueryParam importance, const std::string& tenant = "default") {
  return {{"tenant", tenant}, {"id", id},          {"content", content},
          {"kind", kind},     {"importance", importance}, {"access_count", std::int64_t{0}}};
}

// The title is "t " + id, which is the value the row check in the reasons test expects.
QueryParams reason(const std::string& id, const std::string& tenant, const std::string& scope,
                   QueryParam confidence, std::int64_t use_count) {
  return {{"tenant", tenant}, {"id", id}, {"title", "t " + id}, {"scope", scope},
          {"confidence", confidence}, {"use_count", use_count}};
}

// Collects one column from every row, in row order. at() throws when a row lacks the column, and
// the throw fails the test.
std::vector<std::string> ids(const Rows& rows, const std::string& column = "id") {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.at(column));
  return out;
}

// Query text is recognised after leading and trailing whitespace is trimmed, and otherwise only as
// an exact match. The count of 1 is the tenant node created on connect.
TEST_F(LedgerTest, OnlyTheRecognisedTextsAreRun) {
  GraphStore store = connected();
  const std::string padded = "\n\n   " + std::string(query::kCountNodes) + "  \n\t";
  EXPECT_THAT(run(store, padded), ElementsAre(Row{{"nodes", "1"}}));

  std::string changed(query::kCountNodes);
  // Replaces the 8 characters of "count(n)", so the text differs by one inner space only.
  changed.replace(changed.find("count(n)"), 8, "count( n)");
  for (const std::string& text : {changed, s("MATCH (n) RETURN n"), s("")}) {
    // Requests are cleared on each pass, so IsEmpty proves that this refusal sent nothing to the
    // server.
    qdrant.clear_requests();
    auto refused = store.query_map(text, {});
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(),
              "schema: memory store does not implement this operation (not FalkorDB)");
    EXPECT_THAT(qdrant.requests(), IsEmpty());
  }
}

// kCreateMemory stores only the keys it knows: "unlisted" is dropped, and metadata_json is kept.
// No created_at or last_accessed is added, unlike EngramMemory::add. The single returned row
// carries the id.
TEST_F(LedgerTest, CreatingAMemoryStoresTheGivenKeysAndItsId) {
  GraphStore store = connected();
  auto params = memory("mem_a", "Lives in Lisbon", "semantic", 0.9);
  params.emplace_back("unlisted", "ignored");
  params.emplace_back("metadata_json", "{}");
  EXPECT_THAT(run(store, query::kCreateMemory, params), ElementsAre(Row{{"id", "mem_a"}}));

  auto points = qdrant.points("thinkweave_memories");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["id"], point_id("mem_a"));
  EXPECT_EQ(points[0]["payload"], json({{"access_count", 0},
                                        {"content", "Lives in Lisbon"},
                                        {"id", "mem_a"},
                                        {"importance", 0.9},
                                        {"kind", "semantic"},
                                        {"metadata_json", "{}"},
                                        {"tenant", "default"}}));
}

// With the tenant present, a missing id is a schema error raised before any write. After
// kDeleteAll there is no tenant record, so creation matches nothing and returns no rows without
// writing, even with no id and no tenant parameter; the tenant match is therefore tried before the
// id check.
TEST_F(LedgerTest, CreatingWithoutAnIdFailsOnlyWhenTheTenantExists) {
  GraphStore store = connected();
  auto refused = store.query_map(query::kCreateMemory, {{"tenant", "default"}, {"content", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "schema: missing param id");
  EXPECT_EQ(writes(), 0u);

  // Once everything is deleted there is no tenant record, and the MATCH on
  // it finds nothing: no rows and no write, even without an id.
  run(store, query::kDeleteAll);
  qdrant.clear_requests();
  EXPECT_THAT(run(store, query::kCreateMemory, {{"content", "x"}}), IsEmpty());
  EXPECT_THAT(run(store, query::kCreateEpisode, {{"id", "e1"}}), IsEmpty());
  EXPECT_EQ(writes(), 0u);
}

// A step needs its episode: before the episode exists, the step query returns nothing and writes
// nothing. New steps get empty memory_ids and reason_ids arrays and next_id "". Steps are created
// out of order as 2, 1, 3.
TEST_F(LedgerTest, StepsJoinTheirEpisodeAndChainWithNext) {
  GraphStore store = connected();
  EXPECT_THAT(run(store, query::kCreateStep, {{"episode_id", "ep"}, {"id", "s1"}}), IsEmpty());
  EXPECT_EQ(writes(), 0u);

  run(store, query::kCreateEpisode, {{"id", "ep"}, {"query", "book a table"}, {"tenant", "default"}});
  for (std::int64_t n : {2, 1, 3})
    EXPECT_THAT(run(store, query::kCreateStep,
                    {{"episode_id", "ep"}, {"id", "s" + std::to_string(n)}, {"ordinal", n},
                     {"thought", "think " + std::to_string(n)}}),
                ElementsAre(Row{{"id", "s" + std::to_string(n)}}));
  EXPECT_EQ(payload_of("thinkweave_steps", "s1"),
            json({{"episode_id", "ep"}, {"id", "s1"}, {"memory_ids", json::array()},
                  {"next_id", ""}, {"ordinal", 1}, {"reason_ids", json::array()}, {"thought", "think 1"}}));

  // An unknown target step gives no row, and next_id is left unchanged.
  EXPECT_THAT(run(store, query::kLinkNext, {{"from_id", "s1"}, {"to_id", "nowhere"}}), IsEmpty());
  // next_id holds one value, so linking s1 to s3 and then to s2 leaves s2; the path below relies
  // on the last link winning.
  run(store, query::kLinkNext, {{"from_id", "s1"}, {"to_id", "s3"}});
  EXPECT_THAT(run(store, query::kLinkNext, {{"from_id", "s1"}, {"to_id", "s2"}}),
              ElementsAre(Row{{"from_id", "s1"}, {"to_id", "s2"}}));

  // Both endpoints are required parameters; leaving one out is an error, not an empty result.
  auto missing = store.query_map(query::kLinkNext, {{"from_id", "s1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "schema: missing param to_id");

  // The path is ordered by ordinal, giving s1, s2, s3 whatever the creation order was.
  auto path = run(store, query::kEpisodePath, {{"episode_id", "ep"}});
  EXPECT_THAT(ids(path, "step_id"), ElementsAre("s1", "s2", "s3"));
  // Row values are text. An empty id array becomes "" because json_string joins array elements
  // with commas.
  EXPECT_EQ(path[0], (Row{{"ordinal", "1"}, {"thought", "think 1"}, {"next_id", "s2"}, {"step_id", "s1"},
                          {"memory_ids", ""}, {"reason_ids", ""}}));
}

// Each use raises the counter and records the id on the step at most once. Three kUsedMemory calls
// give access_count 3 while memory_ids stays ["m1"]. One kUsedReason call takes use_count from 4
// to 5.
TEST_F(LedgerTest, UsingAMemoryOrReasonCountsEachUseAndRecordsItOnce) {
  GraphStore store = connected();
  run(store, query::kCreateEpisode, {{"id", "ep"}});
  run(store, query::kCreateStep, {{"episode_id", "ep"}, {"id", "s1"}, {"ordinal", std::int64_t{1}}});
  run(store, query::kCreateMemory, memory("m1", "fact", "semantic", 0.5));
  run(store, query::kCreateReason, reason("r1", "default", "default", 0.5, 4));

  for (const char* now : {"2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00+00:00"})
    EXPECT_THAT(run(store, query::kUsedMemory, {{"step_id", "s1"}, {"memory_id", "m1"}, {"now", now}}),
                ElementsAre(Row{{"step_id", "s1"}}));
  // An empty "now" still counts a use but leaves last_accessed at the previous timestamp.
  run(store, query::kUsedMemory, {{"step_id", "s1"}, {"memory_id", "m1"}, {"now", ""}});
  run(store, query::kUsedReason, {{"step_id", "s1"}, {"reason_id", "r1"}});
  // An unknown reason gives no row, and the step's reason_ids is not touched.
  EXPECT_THAT(run(store, query::kUsedReason, {{"step_id", "s1"}, {"reason_id", "gone"}}), IsEmpty());

  json step = payload_of("thinkweave_steps", "s1");
  EXPECT_EQ(step["memory_ids"], json::array({"m1"}));
  EXPECT_EQ(step["reason_ids"], json::array({"r1"}));
  json m1 = payload_of("thinkweave_memories", "m1");
  EXPECT_EQ(m1["access_count"], 3);
  EXPECT_EQ(m1["last_accessed"], "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(payload_of("thinkweave_reasons", "r1")["use_count"], 5);

  auto path = run(store, query::kEpisodePath, {{"episode_id", "ep"}});
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].at("memory_ids"), "m1");
  EXPECT_EQ(path[0].at("reason_ids"), "r1");
}

// kRelateMemories writes an edge only when both memories exist. Unlike link, it fills in nothing
// itself: without weight and created_at, the payload holds weight 0 and created_at "". Every edge
// gets kind RELATED_TO.
TEST_F(LedgerTest, RelatedMemoriesGetAnEdgeOnlyWhenBothExist) {
  GraphStore store = connected();
  run(store, query::kCreateMemory, memory("m1", "a", "semantic", 0.5));
  run(store, query::kCreateMemory, memory("m2", "b", "semantic", 0.5));
  EXPECT_THAT(run(store, query::kRelateMemories, {{"from_id", "m1"}, {"to_id", "m9"}, {"edge_id", "e0"}}),
              IsEmpty());
  EXPECT_TRUE(qdrant.points("thinkweave_edges").empty());

  EXPECT_THAT(run(store, query::kRelateMemories, {{"from_id", "m1"}, {"to_id", "m2"}, {"edge_id", "e1"}}),
              ElementsAre(Row{{"id", "e1"}}));
  // The second edge passes weight and created_at explicitly and runs in the reverse direction,
  // making a separate edge.
  run(store, query::kRelateMemories,
      {{"from_id", "m2"}, {"to_id", "m1"}, {"edge_id", "e2"}, {"weight", 0.8}, {"created_at", "now"}});
  auto edges = qdrant.points("thinkweave_edges");
  ASSERT_EQ(edges.size(), 2u);
  for (const auto& edge : edges) {
    std::string id = edge["payload"]["id"];
    EXPECT_EQ(edge["id"], point_id(id));
    if (id == "e1")
      EXPECT_EQ(edge["payload"], json({{"created_at", ""}, {"from_id", "m1"}, {"id", "e1"},
                                       {"kind", "RELATED_TO"}, {"to_id", "m2"}, {"weight", 0}}));
    else
      EXPECT_EQ(edge["payload"], json({{"created_at", "now"}, {"from_id", "m2"}, {"id", "e2"},
                                       {"kind", "RELATED_TO"}, {"to_id", "m1"}, {"weight", 0.8}}));
  }
  // Edges in both directions count separately, so the total is 2.
  EXPECT_THAT(run(store, query::kCountEdges), ElementsAre(Row{{"edges", "2"}}));
}

// The needle is matched against content and against kind without regard to case: "kind" matches
// only through its kind, and "elsewhere" is dropped by its tenant. Matches are sorted by
// importance, highest first, with the text "0.95" compared as a number. Limit 4 gives text 0.95,
// high 0.9, kind 0.5 and low 0.2, so the ten 0.1 entries fall outside it.
TEST_F(LedgerTest, FindingMemoriesFiltersByTenantAndNeedleAndSortsByImportance) {
  GraphStore store = connected();
  run(store, query::kCreateMemory, memory("low", "Lisbon trip notes", "semantic", 0.2));
  run(store, query::kCreateMemory, memory("text", "LISBON office", "semantic", QueryParam{s("0.95")}));
  run(store, query::kCreateMemory, memory("high", "Porto and Lisbon", "semantic", 0.9));
  run(store, query::kCreateMemory, memory("kind", "unrelated", "Lisbon", 0.5));
  run(store, query::kCreateMemory, memory("elsewhere", "Lisbon", "semantic", 1.0, "other"));
  for (int i = 0; i < 10; ++i)
    run(store, query::kCreateMemory, memory("many" + std::to_string(i), "lisbon " + std::to_string(i), "semantic", 0.1));

  auto rows = run(store, query::kFindMemories, {{"tenant", "default"}, {"needle", "lisbon"}, {"limit", std::int64_t{4}}});
  EXPECT_THAT(ids(rows), ElementsAre("text", "high", "kind", "low"));
  // A memory row has exactly these five columns, with importance written as text.
  EXPECT_EQ(rows[1], (Row{{"id", "high"}, {"content", "Porto and Lisbon"}, {"kind", "semantic"},
                          {"importance", "0.9"}, {"access_count", "0"}}));
  auto scroll = qdrant.requests().back().json();
  // Only the tenant is filtered on the server; the needle is applied to the scrolled payloads
  // afterwards.
  EXPECT_EQ(scroll["filter"], json::parse(R"({"must":[{"key":"tenant","match":{"value":"default"}}]})"));

  // An unreadable limit text does not fail the query: it yields 8 of the 14 matches. A limit of
  // "-1" yields none.
  EXPECT_EQ(run(store, query::kFindMemories, {{"tenant", "default"}, {"needle", "lisbon"}, {"limit", "abc"}}).size(), 8u);
  EXPECT_THAT(run(store, query::kFindMemories, {{"tenant", "default"}, {"needle", "lisbon"}, {"limit", "-1"}}),
              IsEmpty());
  // An absent limit is an error, unlike a limit that is present but unreadable.
  auto missing = store.query_map(query::kFindMemories, {{"tenant", "default"}, {"needle", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "schema: missing param limit");
}

// A reason is found for a tenant when its scope equals the tenant or is "global". Its own tenant
// field does not decide this: "scoped" belongs to "other" yet matches, while "foreign" is left out
// despite confidence 1.0. Sorting is by confidence and then by use_count, both highest first:
// scoped 0.9 comes first, then global ahead of mine because its 7 uses beat 1.
TEST_F(LedgerTest, FindingReasonsTakesTenantScopeAndGlobalByConfidenceThenUse) {
  GraphStore store = connected();
  run(store, query::kCreateReason, reason("mine", "default", "default", 0.5, 1));
  run(store, query::kCreateReason, reason("global", "other", "global", 0.5, 7));
  run(store, query::kCreateReason, reason("scoped", "other", "default", QueryParam{s("0.9")}, 0));
  run(store, query::kCreateReason, reason("foreign", "other", "other", 1.0, 9));

  auto rows = run(store, query::kFindReasons, {{"tenant", "default"}, {"limit", "nope"}});
  EXPECT_THAT(ids(rows), ElementsAre("scoped", "global", "mine"));
  // A reason row has exactly the columns id, title and confidence.
  EXPECT_EQ(rows[2], (Row{{"id", "mine"}, {"title", "t mine"}, {"confidence", "0.5"}}));
  // The scroll sends no filter, because scope and global matching are decided on the client.
  EXPECT_FALSE(qdrant.requests().back().json().contains("filter"));
  EXPECT_THAT(ids(run(store, query::kFindReasons, {{"tenant", "default"}, {"limit", std::int64_t{1}}})),
              ElementsAre("scoped"));
}

// Only labels that have nodes give a row: Tenant 1 from connect, Episode 1 and Memory 2. The count
// request asks for an exact count. Nodes total 4 because the edge is not a node, and kDeleteAll
// reports 5 because it removes the edge as well. Deletion removes the tenant record, so creation
// finds nothing until kMergeTenant writes the record again.
TEST_F(LedgerTest, CountsAndDeletingEverything) {
  GraphStore store = connected();
  run(store, query::kCreateMemory, memory("m1", "a", "semantic", 0.5));
  run(store, query::kCreateMemory, memory("m2", "b", "semantic", 0.5));
  run(store, query::kCreateEpisode, {{"id", "ep"}});
  run(store, query::kRelateMemories, {{"from_id", "m1"}, {"to_id", "m2"}, {"edge_id", "e1"}});
  EXPECT_THAT(run(store, query::kCountByLabel),
              ElementsAre(Row{{"label", "Tenant"}, {"c", "1"}}, Row{{"label", "Episode"}, {"c", "1"}},
                          Row{{"label", "Memory"}, {"c", "2"}}));
  EXPECT_EQ(qdrant.requests().back().body, R"({"exact":true})");
  EXPECT_THAT(run(store, query::kCountNodes), ElementsAre(Row{{"nodes", "4"}}));

  EXPECT_THAT(run(store, query::kDeleteAll), ElementsAre(Row{{"deleted", "5"}}));
  EXPECT_THAT(run(store, query::kCountNodes), ElementsAre(Row{{"nodes", "0"}}));
  EXPECT_THAT(run(store, query::kCountEdges), ElementsAre(Row{{"edges", "0"}}));
  EXPECT_THAT(run(store, query::kCreateMemory, memory("m3", "c", "semantic", 0.5)), IsEmpty());

  EXPECT_THAT(run(store, query::kMergeTenant), ElementsAre(Row{{"id", "default"}}));
  EXPECT_THAT(run(store, query::kCreateMemory, memory("m3", "c", "semantic", 0.5)),
              ElementsAre(Row{{"id", "m3"}}));
}

TEST_F(LedgerTest, ACountFailureIsReturned) {
  GraphStore store = connected();
  // A count request is the first call kCountNodes makes, so failing it is enough to fail the whole
  // query.
  qdrant.fail_next("POST", "/collections/thinkweave_memories/points/count", 500, "down");
  auto failed = store.query_map(query::kCountNodes, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "qdrant: qdrant http 500: down");
}

// Point ids start at 2 so that offsets can be predicted. Each scroll page asks for 128 points, and
// the next offset is the id that follows the last point of the page: the second request uses 2+128
// = 130 and the thousandth uses 2+999*128 = 127874. After 1000 pages the scroll stops, so only
// 128000 of the 128200 stored reasons are read, even though the limit allows more.
TEST_F(LedgerTest, ScrollingPagesBy128AndStopsAfter1000Pages) {
  GraphStore store = connected();
  const int total = 1000 * 128 + 200;
  for (int i = 0; i < total; ++i)
    qdrant.put_point("thinkweave_reasons", json(i + 2), {{"id", "r" + std::to_string(i)}, {"scope", "global"}});

  auto rows = run(store, query::kFindReasons, {{"tenant", "default"}, {"limit", std::int64_t{1'000'000}}});
  EXPECT_EQ(rows.size(), 128'000u);
  auto requests = qdrant.requests();
  ASSERT_EQ(requests.size(), 1000u);
  EXPECT_FALSE(requests[0].json().contains("offset"));
  EXPECT_EQ(requests[1].json()["offset"], 2 + 128);
  EXPECT_EQ(requests[999].json()["offset"], 2 + 999 * 128);
  EXPECT_EQ(requests[999].json()["limit"], 128);
}

// An empty collection answers the first page with nothing, and no second page is requested.
TEST_F(LedgerTest, AnEmptyFirstPageEndsTheScroll) {
  GraphStore store = connected();
  EXPECT_THAT(run(store, query::kFindReasons, {{"tenant", "default"}, {"limit", std::int64_t{5}}}), IsEmpty());
  EXPECT_EQ(qdrant.requests().size(), 1u);
}

}  // namespace
}  // namespace velmor::ledger
