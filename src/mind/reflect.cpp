/*
 * Asks a chat model to reflect on a finished job or a chat turn and decodes its answer into new
 * memories, an optional procedure and a note. reflect and reflect_chat clip their inputs into one
 * user message and pick a system prompt. ask_for_reflection sends the message, pulls a JSON value
 * out of the reply with extract_json, and checks its shape with decode_reflection. The model's
 * usage is returned along with the decoded reflection.
 */
#include "core/json_depth.h"
#include "core/json_fields.h"
#include "core/utf8.h"
#include "mind/mind.h"

namespace velmor::mind {
namespace {

using core::JsonFields;
using Need = core::JsonFields::Need;
using nlohmann::json;

// Joins with a newline between lines, with none before the first or after the last.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

const std::string& job_prompt() {
  // A function-local static, so the prompt is built once, on first use.
  static const std::string prompt = join_lines({
      "You keep notes for velmor, an assistant that does long computer jobs for one person. A job "
      "just ended. From the task, the steps taken and the result, write what is worth keeping for "
      "next time. Reply with one JSON object and nothing else:",
      R"({"memories":[{"kind":"profile|preference|fact|outcome|site","text":"...","confidence":0.0}],"procedure":{"title":"...","when":"...","steps":["..."],"sites":["..."]}|null,"note":"one sentence"})",
      "Rules:",
      "- profile: who the person is, when they say so: name, what to call them, where they live, "
      "their work, family, time zone. One short line each (\"Name: Yorrin\", \"Lives in Marrowby, "
      "TL\"). These are always shown to future jobs, so keep them few and sure.",
      "- preference: something the person wants in general (seat type, budget habits, tools they "
      "like). Only if they said it or clearly acted on it. One short sentence each, written about "
      "them (\"Prefers aisle seats\").",
      "- fact: a durable fact about them or their world (home airport, employer name, where files "
      "go). Not one-off details.",
      "- outcome: the result of this job in one line with the key numbers, so a repeat can start "
      "from it. At most one.",
      "- site: how one website works, so the next job there wastes no steps: which element to use, "
      "what to wait for, what to skip (a banner, a popup), where the answer appears. Written "
      "\"host: note\" (\"google.com: on Flights, the date fields are comboboxes; type the date and "
      "press Enter; results appear under Best flights\"). Only things that cost steps to find out "
      "this time. At most three.",
      "- procedure: only when the job succeeded and the method would work again for a similar job. "
      "Title under 8 words. Steps are 3 to 10 short imperative lines that a future run can follow, "
      "written generally (\"open Google Flights\", not the exact dates). sites lists the domains "
      "used. Set it to null for chat-only turns, failures and jobs that were trivial.",
      "- Never write passwords, codes, card or account numbers, addresses, or anything the person "
      "would not want kept. Skip private details of other people.",
      "- Fewer, better entries. Empty arrays are fine.",
  });
  return prompt;
}

const std::string& chat_prompt() {
  // Its JSON template sets procedure to null and allows only profile, preference and fact
  // memories, so a chat turn is asked not to produce procedures, sites or outcomes.
  static const std::string prompt = join_lines({
      "You keep notes for velmor, an assistant that does computer jobs for one person. This was a "
      "chat turn, not a job. From what the PERSON said (never from velmor's reply), write down only "
      "durable things about them. Reply with one JSON object and nothing else:",
      R"({"memories":[{"kind":"profile|preference|fact","text":"...","confidence":0.0}],"procedure":null,"note":""})",
      "Rules:",
      "- profile: name or what to call them, where they live, their work, family, time zone. One "
      "short line each (\"Name: Yorrin\", \"Lives in Marrowby, TL\").",
      "- preference: what they want in general, when they say so (\"Prefers aisle seats\", \"Wants "
      "short answers\").",
      "- fact: a durable fact about their world (home airport, employer, where files go).",
      "- Skip anything about this one conversation, questions, moods, passwords, codes, card or "
      "account numbers, health, and details about other people.",
      "- Nothing durable: memories is an empty array.",
  });
  return prompt;
}

// Decodes the model's reflection; the error says what did not fit.
Result<Reflection> decode_reflection(const json& value) {
  Reflection out;
  JsonFields top(value);
  // Memories that decoded before a bad item are kept in `out`, but the failure recorded on `top`
  // fails the whole reflection below.
  if (const json* memories = top.list("memories")) {
    for (const auto& item : *memories) {
      NewMemory m;
      JsonFields f(item);
      f.get("kind", m.kind, Need::Required);
      f.get("text", m.text, Need::Required);
      f.get("confidence", m.confidence);
      if (!f.ok()) {
        top.fail("memories: " + f.error());
        break;
      }
      out.memories.push_back(std::move(m));
    }
  }
  // An absent or null procedure means none was offered, and that is not an error.
  if (const json* procedure = top.find("procedure");
      procedure && !procedure->is_null()) {
    NewProcedure p;
    JsonFields f(*procedure);
    f.get("title", p.title, Need::Required);
    f.get("when", p.when, Need::Required);
    f.get("steps", p.steps, Need::Required);
    f.get("sites", p.sites);
    if (f.ok())
      out.procedure = std::move(p);
    else
      top.fail("procedure: " + f.error());
  }
  top.get("note", out.note);
  // Any failure from the memories, the procedure or the note becomes one inference error that
  // names the field path.
  if (!top.ok()) return fail(Error::inference("reflection shape: " + top.error()));
  return out;
}

Result<Reflected> ask_for_reflection(model::ChatModel& client, const std::string& system,
                                     std::string user_message) {
  // The whole request is one user message, and the third member is left empty.
  std::vector<model::Message> messages{{model::Role::User, std::move(user_message), std::nullopt}};
  auto reply = VELMOR_TRY(client.chat(system, messages));
  // A reply with no parseable JSON is an inference error. A failing model call is passed back
  // unchanged by VELMOR_TRY.
  auto value = extract_json(reply.text);
  if (!value) return fail(Error::inference("reflection was not JSON"));
  auto reflection = VELMOR_TRY(decode_reflection(*value));
  return Reflected{std::move(reflection), reply.usage};
}

}  // namespace

std::optional<json> extract_json(std::string_view reply) {
  // Accepts replies with markdown code fences around the JSON, and falls back to the span from the
  // first '{' to the last '}'. Returns nothing when neither parses.
  std::string_view s = core::trim(reply);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.starts_with("```")) s.remove_prefix(3);
  while (s.ends_with("```")) s.remove_suffix(3);
  s = core::trim(s);
  // Text nested too deeply is refused before it is parsed at all.
  if (core::json_too_deep(s)) return std::nullopt;
  // Parses without exceptions: a failure yields a discarded value instead of throwing.
  json value = json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // Recovers an object from surrounding prose. "Here: {\"a\":1} ok" gives the slice {"a":1}.
  auto open = s.find('{');
  auto close = s.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  value = json::parse(s.substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<Reflected> reflect(model::ChatModel& client, std::string_view task,
                          std::string_view steps_text, std::string_view result) {
  // Caps the inputs at 1200, 6000 and 2000 characters. Every job reflected here is reported to the
  // model as successful.
  std::string message = "Task:\n" + clip(task, 1200) + "\n\nSucceeded: true\n\nSteps taken:\n" +
                        clip(steps_text, 6000) + "\n\nResult given to the person:\n" +
                        clip(result, 2000);
  return ask_for_reflection(client, job_prompt(), std::move(message));
}

Result<Reflected> reflect_chat(model::ChatModel& client, std::string_view said,
                               std::string_view reply) {
  // The person's words are capped at 1500 characters and velmor's reply at 600.
  std::string message =
      "The person said:\n" + clip(said, 1500) + "\n\nvelmor replied:\n" + clip(reply, 600);
  return ask_for_reflection(client, chat_prompt(), std::move(message));
}

}  // namespace velmor::mind
