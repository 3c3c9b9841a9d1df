// The recognised query texts and what each one does over the collections.
#include <algorithm>
#include <functional>

#include "core/utf8.h"
#include "ledger/ledger.h"
#include "ledger/values.h"

namespace velmor::ledger {

using nlohmann::json;

namespace {

// A filter that requires the payload field `key` to equal `value` exactly, given as a single
// `must` condition.
json match_filter(std::string_view key, const std::string& value) {
  json condition = {{"key", std::string(key)}, {"match", {{"value", value}}}};
  return {{"must", json::array({condition})}};
}

// The limit of a listing query: a decimal integer, or `fallback` when the
// parameter is not one. A negative limit lists nothing.
std::size_t limit_of(const std::string& text, std::int64_t fallback) {
  std::int64_t limit = parse_i64(text).value_or(fallback);
  // For example, "20" gives 20 and "-3" gives 0, while a text that parse_i64 rejects gives the
  // fallback.
  return limit < 0 ? 0 : static_cast<std::size_t>(limit);
}

Rows rows_of(std::vector<json>& payloads, std::size_t limit,
              const std::vector<std::string_view>& keys) {
  Rows rows;
  // Keeps the first `limit` payloads in their current order, each projected onto `keys`.
  for (std::size_t i = 0; i < payloads.size() && i < limit; ++i) rows.push_back(row_from(payloads[i], keys));
  return rows;
}

}  // namespace

// Dispatches a query text to its handler by comparing trimmed texts against each known constant in
// table order, so the first match wins. Each handler reads its own parameters from params. A text
// that matches none fails with a schema error.
Result<Rows> GraphStore::query_map(std::string_view text, const QueryParams& params) {
  using Handler = std::function<Result<Rows>()>;
  const std::pair<std::string_view, Handler> handlers[] = {
      {query::kMergeTenant,
       [&]() -> Result<Rows> {
         VELMOR_TRY(ensure_tenant());
         return Rows{{{"id", tenant_}}};
       }},
      {query::kCreateMemory,
       [&] {
         return create_point("memories",
                             {"id", "content", "kind", "importance", "access_count", "last_accessed",
                              "created_at", "tenant", "metadata_json"},
                             params);
       }},
      {query::kCreateReason,
       [&] {
         return create_point("reasons",
                             {"id", "title", "description", "content", "source", "task_signature",
                              "scope", "confidence", "use_count", "created_at", "tenant"},
                             params);
       }},
      {query::kCreateEpisode,
       [&] { return create_point("episodes", {"id", "query", "tenant", "created_at"}, params); }},
      {query::kCreateStep, [&] { return create_step(params); }},
      {query::kLinkNext, [&] { return link_next(params); }},
      {query::kUsedMemory,
       [&] { return link_used(params, "memories", "memory_id", "memory_ids", "access_count", true); }},
      {query::kUsedReason,
       [&] { return link_used(params, "reasons", "reason_id", "reason_ids", "use_count", false); }},
      {query::kRelateMemories, [&] { return relate_memories(params); }},
      {query::kFindMemories, [&] { return query_memory(params); }},
      {query::kFindReasons, [&] { return query_reasons(params); }},
      {query::kEpisodePath, [&] { return query_path(params); }},
      {query::kCountByLabel, [&] { return count_nodes(); }},
      {query::kCountNodes,
       [&]() -> Result<Rows> {
         std::uint64_t sum = 0;
         // Sums the per-label counts, and a count that does not parse adds 0. count_nodes gives no
         // row for an empty collection.
         for (const auto& row : VELMOR_TRY(count_nodes()))
           sum += static_cast<std::uint64_t>(parse_i64(row.at("c")).value_or(0));
         return Rows{{{"nodes", std::to_string(sum)}}};
       }},
      {query::kCountEdges,
       [&]() -> Result<Rows> {
         return Rows{{{"edges", std::to_string(VELMOR_TRY(count_points("edges")))}}};
       }},
      {query::kDeleteAll, [&] { return delete_all(); }},
  };
  std::string_view wanted = core::trim(text);
  for (const auto& [known, handler] : handlers)
    if (core::trim(known) == wanted) return handler();
  return fail(Error::schema("memory store does not implement this operation (not FalkorDB)"));
}

// Copies into the payload only the listed keys that are present in params, then writes the point
// under `id`, replacing any point with the same id. A missing tenant record yields no rows and no
// write, and a missing id parameter fails.
Result<Rows> GraphStore::create_point(std::string_view suffix, const std::vector<std::string_view>& keys,
                                      const QueryParams& params) {
  // As a MATCH on the tenant would: no tenant record, no node.
  if (!VELMOR_TRY(get_payload("tenants", tenant_))) return Rows{};
  std::string id = VELMOR_TRY(required(params, "id"));
  json payload = json::object();
  for (auto key : keys)
    if (auto value = opt_json(params, key)) payload[std::string(key)] = std::move(*value);
  // Set explicitly, so the payload carries the id taken from required() whatever opt_json returned
  // for it.
  payload["id"] = id;
  VELMOR_TRY(upsert(suffix, id, payload));
  return Rows{{{"id", id}}};
}

// A step starts with empty memory and reason id lists and an empty next_id, which link_used and
// link_next fill in later. It is written only when its episode exists; otherwise there are no rows
// and no write.
Result<Rows> GraphStore::create_step(const QueryParams& params) {
  std::string episode_id = VELMOR_TRY(required(params, "episode_id"));
  std::string id = VELMOR_TRY(required(params, "id"));
  if (!VELMOR_TRY(get_payload("episodes", episode_id))) return Rows{};
  json payload = {{"episode_id", episode_id},
                  {"memory_ids", json::array()},
                  {"reason_ids", json::array()},
                  {"next_id", ""}};
  for (std::string_view key : {"id", "ordinal", "thought", "action", "session_id", "tenant", "created_at"})
    if (auto value = opt_json(params, key)) payload[std::string(key)] = std::move(*value);
  VELMOR_TRY(upsert("steps", id, payload));
  return Rows{{{"id", id}}};
}

// Both steps must exist. Only the from step changes: its next_id now names to_id, replacing any
// earlier link.
Result<Rows> GraphStore::link_next(const QueryParams& params) {
  std::string from_id = VELMOR_TRY(required(params, "from_id"));
  std::string to_id = VELMOR_TRY(required(params, "to_id"));
  auto from = VELMOR_TRY(get_payload("steps", from_id));
  if (!from) return Rows{};
  if (!VELMOR_TRY(get_payload("steps", to_id))) return Rows{};
  (*from)["next_id"] = to_id;
  VELMOR_TRY(upsert("steps", from_id, *from));
  return Rows{{{"from_id", from_id}, {"to_id", to_id}}};
}

// Shared by the memory and reason variants. It appends target_id to the step's list and adds one
// to the target's counter as read by json_i64. For memories it also stamps last_accessed from the
// `now` parameter when that is given and non-empty. If either record is missing, there are no rows
// and no write.
Result<Rows> GraphStore::link_used(const QueryParams& params, std::string_view target_suffix,
                                   std::string_view target_param, std::string_view list_key,
                                   std::string_view counter_key, bool stamps_access) {
  std::string step_id = VELMOR_TRY(required(params, "step_id"));
  std::string target_id = VELMOR_TRY(required(params, target_param));
  auto step = VELMOR_TRY(get_payload("steps", step_id));
  if (!step) return Rows{};
  auto target = VELMOR_TRY(get_payload(target_suffix, target_id));
  if (!target) return Rows{};
  push_id(*step, list_key, target_id);
  (*target)[std::string(counter_key)] = json_i64(*target, counter_key) + 1;
  if (stamps_access) {
    auto now = opt_string(params, "now");
    if (now && !now->empty()) (*target)["last_accessed"] = *now;
  }
  // The step is written first, then the target; an error from either is returned at once.
  VELMOR_TRY(upsert("steps", step_id, *step));
  VELMOR_TRY(upsert(target_suffix, target_id, *target));
  return Rows{{{"step_id", step_id}}};
}

// Stores the relation as a record in its own edges collection and leaves both memories unchanged.
// Weight defaults to 0 and created_at to an empty string when not passed. Both memories must
// exist.
Result<Rows> GraphStore::relate_memories(const QueryParams& params) {
  std::string from_id = VELMOR_TRY(required(params, "from_id"));
  std::string to_id = VELMOR_TRY(required(params, "to_id"));
  std::string edge_id = VELMOR_TRY(required(params, "edge_id"));
  if (!VELMOR_TRY(get_payload("memories", from_id))) return Rows{};
  if (!VELMOR_TRY(get_payload("memories", to_id))) return Rows{};
  json edge = {{"id", edge_id},
               {"from_id", from_id},
               {"to_id", to_id},
               {"weight", opt_json(params, "weight").value_or(json(0))},
               {"created_at", opt_string(params, "created_at").value_or("")},
               {"kind", "RELATED_TO"}};
  VELMOR_TRY(upsert("edges", edge_id, edge));
  return Rows{{{"id", edge_id}}};
}

// Scrolls the tenant's memories and keeps those whose lower-cased content contains the lower-cased
// needle or whose kind equals it. It orders them by importance, highest first, with ties kept in
// scroll order, and returns the first `limit`. For example, the needle "Procedural" matches every
// procedural memory by kind. A missing limit parameter fails, and one that does not parse falls
// back to 8.
Result<Rows> GraphStore::query_memory(const QueryParams& params) {
  std::string tenant = VELMOR_TRY(required(params, "tenant"));
  std::string needle = core::to_lower(VELMOR_TRY(required(params, "needle")));
  std::size_t limit = limit_of(VELMOR_TRY(required(params, "limit")), 8);
  auto payloads = VELMOR_TRY(scroll("memories", match_filter("tenant", tenant)));
  std::erase_if(payloads, [&](const json& m) {
    std::string content = core::to_lower(m.is_object() && m.contains("content") ? json_string(m["content"]) : "");
    std::string kind = core::to_lower(m.is_object() && m.contains("kind") ? json_string(m["kind"]) : "");
    return content.find(needle) == std::string::npos && kind != needle;
  });
  std::stable_sort(payloads.begin(), payloads.end(), [](const json& a, const json& b) {
    return json_number(a, "importance") > json_number(b, "importance");
  });
  return rows_of(payloads, limit, {"id", "content", "kind", "importance", "access_count"});
}

// Scrolls every reason without a filter and keeps those whose tenant or scope equals the tenant,
// or whose scope is "global". They are ordered by confidence, highest first, then by use_count,
// highest first: confidences 0.9, 1.0 and 1.0 with use counts 5, 2 and 7 come out as 1.0/7, 1.0/2,
// 0.9/5. The limit falls back to 5.
Result<Rows> GraphStore::query_reasons(const QueryParams& params) {
  std::string tenant = VELMOR_TRY(required(params, "tenant"));
  std::size_t limit = limit_of(VELMOR_TRY(required(params, "limit")), 5);
  auto payloads = VELMOR_TRY(scroll("reasons", json::object()));
  auto text_of = [](const json& r, const char* key) {
    return r.is_object() && r.contains(key) ? json_string(r[key]) : std::string();
  };
  std::erase_if(payloads, [&](const json& r) {
    std::string scope = text_of(r, "scope");
    return text_of(r, "tenant") != tenant && scope != tenant && scope != "global";
  });
  std::stable_sort(payloads.begin(), payloads.end(), [](const json& a, const json& b) {
    double ca = json_number(a, "confidence"), cb = json_number(b, "confidence");
    if (ca != cb) return ca > cb;
    return json_i64(a, "use_count") > json_i64(b, "use_count");
  });
  return rows_of(payloads, limit,
                 {"id", "title", "description", "content", "source", "confidence", "task_signature"});
}

// Returns every step of the episode ordered by ordinal, with ties in scroll order; the order does
// not follow next_id links. The id lists are converted with json_string and are not split into
// separate rows.
Result<Rows> GraphStore::query_path(const QueryParams& params) {
  std::string episode_id = VELMOR_TRY(required(params, "episode_id"));
  auto steps = VELMOR_TRY(scroll("steps", match_filter("episode_id", episode_id)));
  std::stable_sort(steps.begin(), steps.end(), [](const json& a, const json& b) {
    return json_i64(a, "ordinal") < json_i64(b, "ordinal");
  });
  Rows rows;
  for (const auto& step : steps) {
    Row row = row_from(step, {"ordinal", "thought", "action", "next_id"});
    // The payload's id is returned under step_id, not id.
    row["step_id"] = step.is_object() && step.contains("id") ? json_string(step["id"]) : "";
    for (const char* list : {"memory_ids", "reason_ids"})
      row[list] = step.is_object() && step.contains(list) ? json_string(step[list]) : "";
    rows.push_back(std::move(row));
  }
  return rows;
}

// One row per collection that has at least one point, named by its node label, so an empty store
// returns no rows. Edges are not included here.
Result<Rows> GraphStore::count_nodes() {
  const std::pair<std::string_view, std::string_view> labelled[] = {
      {"tenants", "Tenant"}, {"episodes", "Episode"}, {"memories", "Memory"},
      {"reasons", "Reason"}, {"steps", "ReasonStep"}};
  Rows rows;
  for (const auto& [suffix, label] : labelled) {
    std::uint64_t count = VELMOR_TRY(count_points(suffix));
    if (count > 0) rows.push_back({{"label", std::string(label)}, {"c", std::to_string(count)}});
  }
  return rows;
}

}  // namespace velmor::ledger
