/*
 * Serves scripted model-provider replies over HTTP on loopback. The constructor binds an ephemeral
 * port and runs cpp-httplib's accept loop on thread_; serve() handles every POST by recording the
 * request and popping the front of queue_ under one lock, then shapes a text reply into the
 * chat-completions, messages or responses wire format picked by the path's suffix. The push
 * methods fill the queue from the test thread, and arrived_ wakes wait_for_requests() as requests
 * come in. env(), configure() and config() point velmor at url() for a named provider.
 */
#include "support/fake_provider.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmor::testing {
namespace {

using nlohmann::json;

// The model every configured provider names and the key it sends; requested_model() falls back to
// the same model name.
constexpr const char* kFakeModel = "fake-model";
constexpr const char* kFakeKey = "fake-key";

// Byte-wise ASCII lower-casing; the cast to unsigned char keeps negative chars out of
// std::tolower.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wraps the message as {"error":{"message":...}} with a "fake provider: " prefix, the shape of the
// fake's own 500 replies.
std::string error_body(const std::string& message) {
  return json{{"error", {{"message", "fake provider: " + message}}}}.dump();
}

json requested_model(const json& request) {
  // Echoes the request's "model" value whatever its JSON type; a non-object body or one without
  // "model" gets "fake-model".
  return request.is_object() && request.contains("model") ? request["model"] : json(kFakeModel);
}

json chat_completion(const std::string& text, const std::optional<FakeUsage>& usage, const json& request) {
  json reply = {{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"model", requested_model(request)},
                {"choices",
                 {{{"index", 0},
                   {"message", {{"role", "assistant"}, {"content", text}}},
                   {"finish_reason", "stop"}}}}};
  // Usage appears only when scripted; total_tokens is input plus output, so input 100 and output
  // 20 give 120.
  if (usage)
    reply["usage"] = {{"prompt_tokens", usage->input},
                      {"completion_tokens", usage->output},
                      {"total_tokens", usage->input + usage->output}};
  return reply;
}

json anthropic_message(const std::string& text, const std::optional<FakeUsage>& usage, const json& request) {
  json reply = {{"id", "msg_fake"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", requested_model(request)},
                {"content", {{{"type", "text"}, {"text", text}}}},
                {"stop_reason", "end_turn"}};
  if (usage) {
    // The messages format reports uncached input apart from cache reads, so cached is clamped to
    // input before subtracting: input 100 and cached 30 give input_tokens 70 and
    // cache_read_input_tokens 30, while cached 150 is clamped to 100 and gives 0 rather than an
    // unsigned wrap.
    std::uint64_t cached = std::min(usage->cached, usage->input);
    reply["usage"] = {{"input_tokens", usage->input - cached},
                      {"cache_read_input_tokens", cached},
                      {"cache_creation_input_tokens", 0},
                      {"output_tokens", usage->output}};
  }
  return reply;
}

json response_object(const std::string& text, const std::optional<FakeUsage>& usage, const json& request) {
  json reply = {{"id", "resp_fake"},
                {"object", "response"},
                {"status", "completed"},
                {"model", requested_model(request)},
                {"output",
                 {{{"type", "message"},
                   {"role", "assistant"},
                   {"content", {{{"type", "output_text"}, {"text", text}}}}}}}};
  // Unlike the messages format, input_tokens here includes cached tokens, and cached is reported
  // as given without clamping.
  if (usage)
    reply["usage"] = {{"input_tokens", usage->input},
                      {"input_tokens_details", {{"cached_tokens", usage->cached}}},
                      {"output_tokens", usage->output},
                      {"total_tokens", usage->input + usage->output}};
  return reply;
}

std::string event(const json& payload) {
  // Frames one server-sent event named after the payload's type; the payload must carry a string
  // "type".
  return "event: " + payload["type"].get<std::string>() + "\ndata: " + payload.dump() + "\n\n";
}

// The stream a responses endpoint sends when asked to stream: the text in
// small deltas, then the completed response.
std::string response_stream(const std::string& text, const std::optional<FakeUsage>& usage,
                            const json& request) {
  std::string out = event({{"type", "response.created"}, {"response", {{"id", "resp_fake"}}}});
  // Cuts the text into 16-byte deltas: 40 bytes give deltas of 16, 16 and 8, and an empty text
  // gives none.
  for (std::size_t at = 0; at < text.size(); at += 16)
    out += event({{"type", "response.output_text.delta"}, {"delta", text.substr(at, 16)}});
  out += event({{"type", "response.completed"}, {"response", response_object(text, usage, request)}});
  // The stream ends with a "data: [DONE]" line after the completed event.
  return out + "data: [DONE]\n\n";
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  // serve() already stored header names lower-cased, so lower-casing the wanted name makes the
  // lookup case-insensitive; the first match in arrival order wins.
  std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeProvider::FakeProvider(std::string base_path)
    : base_path_(std::move(base_path)), server_(std::make_unique<httplib::Server>()) {
  // One handler for every POST path; the queue, not the route, decides which reply goes out.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A non-positive port means no port could be bound.
  if (port_ <= 0) throw std::runtime_error("fake provider: cannot bind a port on 127.0.0.1");
  // Binding happens before the thread starts, so port_ is set without waiting on the thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After up to 500 waits of 10 ms, about 5 seconds, the server still is not running; the thread
  // is detached because a joinable std::thread member destroyed while the constructor throws would
  // call std::terminate.
  if (!server_->is_running()) {
    thread_.detach();
    throw std::runtime_error("fake provider: server did not start");
  }
}

FakeProvider::~FakeProvider() {
  // stop() ends listen_after_bind(), which lets the join below return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeProvider::url() const { return root_url() + base_path_; }

FakeProvider& FakeProvider::push_text(std::string text, std::optional<FakeUsage> usage) {
  std::lock_guard lock(mutex_);
  // Queued at the back; replies are consumed front first, one per request whatever its path.
  queue_.push_back({Reply::Kind::Text, 200, std::move(text), "application/json", usage});
  return *this;
}

FakeProvider& FakeProvider::push_reply(std::function<std::string(const FakeRequest&)> make,
                                       std::optional<FakeUsage> usage) {
  std::lock_guard lock(mutex_);
  // The text stays empty here; serve() fills it by calling make with the recorded request.
  queue_.push_back({Reply::Kind::Text, 200, "", "application/json", usage, std::move(make)});
  return *this;
}

FakeProvider& FakeProvider::push_texts(const std::vector<std::string>& texts) {
  for (const auto& t : texts) push_text(t);
  return *this;
}

FakeProvider& FakeProvider::push_status(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  // Status replies carry no usage and skip the per-path shaping.
  queue_.push_back({Reply::Kind::Status, status, std::move(body), std::move(content_type), std::nullopt});
  return *this;
}

FakeProvider& FakeProvider::push_events(std::string stream) {
  std::lock_guard lock(mutex_);
  queue_.push_back({Reply::Kind::Events, 200, std::move(stream), "text/event-stream", std::nullopt});
  return *this;
}

FakeProvider& FakeProvider::push_cut(std::string partial) {
  std::lock_guard lock(mutex_);
  // Cut replies keep a JSON content type but send only the partial bytes.
  queue_.push_back({Reply::Kind::Cut, 200, std::move(partial), "application/json", std::nullopt});
  return *this;
}

std::vector<FakeRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeProvider::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FakeProvider::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every request received, including those answered 500 for an empty queue.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeProvider::serve(const httplib::Request& req, httplib::Response& res) {
  // The recorded copy keeps the path without its query and stores header names lower-cased.
  FakeRequest seen{req.method, req.path, {}, req.body};
  for (const auto& [k, v] : req.headers) seen.headers.emplace_back(lower(k), v);
  json request_body = seen.json();

  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    // Recording and dequeuing under one lock keeps the nth recorded request paired with the nth
    // scripted reply when requests arrive concurrently.
    requests_.push_back(seen);
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  // Notified after the lock is released, waking wait_for_requests().
  arrived_.notify_all();

  // An empty queue answers 500, yet the request has already been recorded and counts toward
  // requests().
  if (!reply) {
    res.status = 500;
    res.set_content(error_body("no scripted reply left for " + req.method + " " + req.path),
                    "application/json");
    return;
  }
  switch (reply->kind) {
    case Reply::Kind::Status:
    case Reply::Kind::Events:
      // Status and event replies go out as they are, with their own status and content type.
      res.status = reply->status;
      res.set_content(reply->body, reply->content_type);
      return;
    case Reply::Kind::Cut: {
      res.status = 200;
      // Shared so the body outlives serve(): httplib calls the content provider while writing the
      // response, after this function has returned.
      auto partial = std::make_shared<std::string>(reply->body);
      // The declared length is 1024 bytes more than is written; returning false after the one
      // write aborts the connection, so the client reads a short body.
      res.set_content_provider(partial->size() + 1024, reply->content_type,
                               [partial](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(partial->data(), partial->size());
                                 return false;  // drops the connection
                               });
      return;
    }
    case Reply::Kind::Text: break;
  }

  // make runs outside mutex_, so a slow make does not block pushes or the recording of other
  // requests.
  if (reply->make) reply->body = reply->make(seen);
  const std::string& text = reply->body;
  res.status = 200;
  // The path suffix picks the shape: "/v1/chat/completions" gets choices, ".../messages" content
  // blocks, ".../responses" output parts.
  if (req.path.ends_with("/chat/completions")) {
    res.set_content(chat_completion(text, reply->usage, request_body).dump(), "application/json");
  } else if (req.path.ends_with("/messages")) {
    res.set_content(anthropic_message(text, reply->usage, request_body).dump(), "application/json");
  } else if (req.path.ends_with("/responses")) {
    // Only a body with "stream": true streams; a non-object body or a missing key gets the plain
    // JSON object.
    bool stream = request_body.is_object() && request_body.value("stream", false);
    if (stream)
      res.set_content(response_stream(text, reply->usage, request_body), "text/event-stream");
    else
      res.set_content(response_object(text, reply->usage, request_body).dump(), "application/json");
  } else {
    // Any other path with a text reply answers 500, and the scripted reply is used up all the
    // same.
    res.status = 500;
    res.set_content(error_body("a text reply was scripted but " + req.path + " is not a model path"),
                    "application/json");
  }
}

std::map<std::string, std::string> FakeProvider::env(std::string_view provider) const {
  std::string p(provider);
  // MODEL_PROVIDER is set first and replaced only in the fallback branch; std::map insert leaves
  // an existing key untouched.
  std::map<std::string, std::string> vars = {{"MODEL_PROVIDER", p}};
  if (p == "openai") {
    vars.insert({{"OPENAI_API_URL", url()}, {"OPENAI_API_KEY", kFakeKey}, {"OPENAI_MODEL", kFakeModel}});
  } else if (p == "xai") {
    vars.insert({{"XAI_API_URL", url()}, {"XAI_API_KEY", kFakeKey}, {"XAI_MODEL", kFakeModel}});
  } else if (p == "anthropic") {
    vars.insert({{"ANTHROPIC_API_URL", url()},
                 {"ANTHROPIC_API_KEY", kFakeKey},
                 {"ANTHROPIC_MODEL", kFakeModel}});
  } else if (p == "chatgpt") {
    // chatgpt gets no API key variable; a token endpoint on root_url() is given instead.
    vars.insert({{"VELMOR_CHATGPT_API_URL", url()},
                 {"VELMOR_OAUTH_TOKEN_URL", root_url() + "/oauth/token"},
                 {"CHATGPT_MODEL", kFakeModel}});
  } else {
    // Any name not matched above, "compatible" included, becomes the compatible provider with a
    // URL and a model but no key.
    vars["MODEL_PROVIDER"] = "compatible";
    vars.insert({{"LLM_API_URL", url()}, {"LLM_MODEL", kFakeModel}});
  }
  return vars;
}

void FakeProvider::configure(core::Config& config, std::string_view provider) const {
  std::string p(provider);
  // Set from the argument first, then replaced with "compatible" in the fallback branch so an
  // unknown name ends up as env() would give it.
  config.model_provider = p;
  if (p == "openai") {
    config.openai_api_url = url();
    config.openai_api_key = kFakeKey;
    config.openai_model = kFakeModel;
  } else if (p == "xai") {
    config.xai_api_url = url();
    config.xai_api_key = kFakeKey;
    config.xai_model = kFakeModel;
  } else if (p == "anthropic") {
    config.anthropic_api_url = url();
    config.anthropic_api_key = kFakeKey;
    config.anthropic_model = kFakeModel;
  } else if (p == "chatgpt") {
    // The ChatGPT base URL and token endpoint come from the environment:
    // set VELMOR_CHATGPT_API_URL and VELMOR_OAUTH_TOKEN_URL as env() gives.
    config.chatgpt_model = kFakeModel;
  } else {
    config.model_provider = "compatible";
    config.llm_api_url = url();
    config.llm_model = kFakeModel;
  }
}

core::Config FakeProvider::config(std::string_view provider) const {
  // Starts from a default-constructed Config, so every field configure() leaves alone keeps its
  // default.
  core::Config config;
  configure(config, provider);
  return config;
}

}  // namespace velmor::testing
