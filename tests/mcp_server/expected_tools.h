// The tool list of velmor mcp as agents must see it, written out here on
// its own so that a change to the server's copy shows up as a failure.
#pragma once

namespace velmor::testing {

inline constexpr const char* kExpectedToolList = R"json([
  {"name": "start_job", "description": "Start a velmor job (a browser or coding task in the person's own apps and repos). Returns the session id. Irreversible steps pause for the person's approval in the velmor app.", "inputSchema": {"type": "object", "properties": {"message": {"type": "string", "description": "The job, in plain words"}}, "required": ["message"]}},
  {"name": "job_status", "description": "Status of a velmor session: running, idle, paused, or waiting for the person; the latest reply when it is done.", "inputSchema": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}},
  {"name": "wait_for_job", "description": "Block up to `seconds` (max 600) until the session is idle or needs the person, then return its status and reply.", "inputSchema": {"type": "object", "properties": {"id": {"type": "string"}, "seconds": {"type": "integer"}}, "required": ["id"]}},
  {"name": "list_sessions", "description": "Recent velmor sessions with status and title.", "inputSchema": {"type": "object", "properties": {}}},
  {"name": "what_velmor_remembers", "description": "What velmor has learned about this person and their sites (profile, preferences, facts, procedures, journal of past jobs).", "inputSchema": {"type": "object", "properties": {}}}
])json";

}  // namespace velmor::testing
