/*
 * Turns the daemon's JSON replies and events into plain structs, and builds the JSON bodies of
 * requests. A reply first passes through unwrap, which checks the envelope and hands on its
 * "metadata"; the parser called then picks its fields from that. An event has its own check of the
 * type and goes straight to toOperation, which replies and list entries share. An absent optional
 * field leaves its default, while an operation without an id is an error. No state is kept between
 * calls.
 */
#include "lxd/lxd_api.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace json = boost::json;

namespace {

// Takes only numbers stored as integers: 103 gives 103, but 103.0 is held as a double and gives
// nothing. The bound keeps a large unsigned value from turning negative in the cast.
std::optional<std::int64_t> asInt64(const json::value& v) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// A JSON number with its fraction dropped; doubles outside the 64-bit range
// have no integer value to give.
std::optional<std::int64_t> truncatedNumber(const json::value& v) {
  // Integers go first so that large ones never pass through a double, which is exact only up to
  // 2^53.
  if (auto i = asInt64(v)) return i;
  if (const auto* d = v.if_double()) {
    double t = std::trunc(*d);
    // 2^63 is itself excluded, being one more than the largest int64, and casting it would be
    // undefined. Infinity and NaN fail the test as well; -1.9 has become -1 by now.
    if (t >= -0x1p63 && t < 0x1p63) return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// A missing key and a value of another type both read as "", so callers that need the field must
// test for empty.
std::string stringOr(const json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key))
    if (const auto* s = v->if_string()) return std::string(*s);
  return {};
}

ErrorKind refusalKind(int status) { return status == 404 ? ErrorKind::NotFound : ErrorKind::Refused; }

// The "metadata" of a reply after the envelope check.
Result<json::value> unwrap(const HttpReply& reply) {
  json::error_code ec;
  json::value body = json::parse(reply.body, ec);
  // A body that does not parse and one that parses to something else than an object both end as
  // null here.
  const json::object* env = ec ? nullptr : body.if_object();
  if (!env) {
    std::string first = reply.body.substr(0, reply.body.find('\n'));
    if (first.size() > 200) first.resize(200);
    // The status is looked at before the format is blamed, so a plain-text 404 still comes out as
    // NotFound. Only the first line, cut to 200 bytes, goes into the message.
    if (reply.status < 200 || reply.status > 299)
      return fail(refusalKind(reply.status), first.empty() ? fmt::format("status {}", reply.status)
                                                           : fmt::format("status {}: {}", reply.status, first));
    return fail(fmt::format("reply is not a JSON object: {}", first));
  }
  std::string type = stringOr(*env, "type");
  // The envelope decides here, not the status: an error body that came with status 200 still
  // fails, as Refused.
  if (type == "error") {
    std::string text = stringOr(*env, "error");
    return fail(refusalKind(reply.status), text.empty() ? fmt::format("status {}", reply.status) : text);
  }
  if (type != "sync" && type != "async") return fail(fmt::format("unexpected reply type \"{}\"", type));
  const json::value* meta = env->if_contains("metadata");
  // Absent metadata becomes a JSON null, which the callers' if_object checks then turn into an
  // error.
  return meta ? *meta : json::value();
}

Result<Operation> toOperation(const json::value& v) {
  const json::object* obj = v.if_object();
  if (!obj) return fail("reply holds no operation");
  Operation op;
  op.id = stringOr(*obj, "id");
  // Later requests address the operation by its id, so one without it could not be followed.
  if (op.id.empty()) return fail("operation without an id");
  if (const auto* code = obj->if_contains("status_code"))
    if (auto c = asInt64(*code)) op.statusCode = *c;
  op.err = stringOr(*obj, "err");
  if (const auto* meta = obj->if_contains("metadata"))
    if (const auto* m = meta->if_object()) {
      if (const auto* fds = m->if_contains("fds"))
        if (const auto* f = fds->if_object())
          for (const auto& [name, secret] : *f)
            if (const auto* s = secret.if_string()) op.fds.emplace(std::string(name), std::string(*s));
      // Left empty rather than 0 when there is no usable number, so a missing result cannot pass
      // for exit code 0.
      if (const auto* ret = m->if_contains("return")) op.returnValue = truncatedNumber(*ret);
    }
  return op;
}

}  // namespace

Result<ServerInfo> parseServerInfo(const HttpReply& reply) {
  Result<json::value> meta = unwrap(reply);
  if (!meta) return std::unexpected(meta.error());
  const json::object* obj = meta->if_object();
  if (!obj) return fail("reply holds no server information");
  ServerInfo info;
  if (const auto* ext = obj->if_contains("api_extensions"))
    if (const auto* list = ext->if_array())
      for (const auto& e : *list)
        if (const auto* s = e.if_string()) info.apiExtensions.emplace_back(*s);
  if (const auto* env = obj->if_contains("environment"))
    if (const auto* e = env->if_object())
      if (const auto* pid = e->if_contains("server_pid")) {
        // An absent server_pid leaves the field empty, but one that is present and not an integer,
        // null included, fails the whole reading.
        info.serverPid = asInt64(*pid);
        if (!info.serverPid) return fail(fmt::format("server_pid is not an integer: {}", json::serialize(*pid)));
      }
  return info;
}

Result<std::int64_t> parseInstanceStatusCode(const HttpReply& reply) {
  Result<json::value> meta = unwrap(reply);
  if (!meta) return std::unexpected(meta.error());
  const json::object* obj = meta->if_object();
  if (!obj) return fail("reply holds no instance state");
  if (const auto* code = obj->if_contains("status_code"))
    if (auto c = asInt64(*code)) return *c;
  // A missing code reads as 0, which is neither stopped (102) nor running (103).
  return std::int64_t{0};
}

Result<Operation> parseOperation(const HttpReply& reply) {
  Result<json::value> meta = unwrap(reply);
  if (!meta) return std::unexpected(meta.error());
  return toOperation(*meta);
}

// The list comes as an object of arrays grouped by status. The group's name is ignored; each
// entry's own status code tells whether it has ended. Groups and entries of an unexpected shape
// are skipped, so one odd entry does not fail the call.
Result<std::vector<std::string>> parseTasksOn(const HttpReply& reply, std::string_view resource) {
  Result<json::value> meta = unwrap(reply);
  if (!meta) return std::unexpected(meta.error());
  const json::object* byStatus = meta->if_object();
  if (!byStatus) return fail("reply holds no operation list");
  std::vector<std::string> ids;
  for (const auto& [status, list] : *byStatus) {
    const json::array* ops = list.if_array();
    if (!ops) continue;
    for (const json::value& v : *ops) {
      const json::object* obj = v.if_object();
      if (!obj || stringOr(*obj, "class") != "task") continue;
      Result<Operation> op = toOperation(v);
      if (!op || op->finished()) continue;
      const json::object* resources = nullptr;
      if (const auto* r = obj->if_contains("resources")) resources = r->if_object();
      if (!resources) continue;
      // A flag, so that an id is listed once even if the path appears under several kinds. Whole
      // strings are compared: "/1.0/instances/a" does not match "/1.0/instances/ab".
      bool on = false;
      for (const auto& [kind, paths] : *resources)
        if (const json::array* a = paths.if_array())
          for (const json::value& p : *a)
            if (const auto* s = p.if_string(); s && std::string_view(*s) == resource) on = true;
      if (on) ids.push_back(op->id);
    }
  }
  return ids;
}

// An operation that toOperation rejects, such as one without an id, is dropped like any other
// unusable message.
std::optional<Operation> parseOperationEvent(std::string_view message) {
  json::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec) return std::nullopt;
  const json::object* obj = v.if_object();
  if (!obj || stringOr(*obj, "type") != "operation") return std::nullopt;
  const json::value* meta = obj->if_contains("metadata");
  if (!meta) return std::nullopt;
  Result<Operation> op = toOperation(*meta);
  if (!op) return std::nullopt;
  return *op;
}

std::string stateChangeBody(std::string_view action, std::int64_t timeout, bool force, bool stateful) {
  json::object body;
  body["action"] = action;
  body["timeout"] = timeout;
  body["force"] = force;
  body["stateful"] = stateful;
  return json::serialize(body);
}

// Arguments travel as an array with no shell to split them, so "a b" stays one argument. The
// command runs as user and group 0, and its output is not recorded by the daemon but has to be
// read from the websockets.
std::string execBody(const std::vector<std::string>& command) {
  json::array argv;
  for (const auto& arg : command) argv.emplace_back(arg);
  json::object body;
  body["command"] = std::move(argv);
  body["wait-for-websocket"] = true;
  body["interactive"] = false;
  body["environment"] = json::object();
  body["width"] = 0;
  body["height"] = 0;
  body["record-output"] = false;
  body["user"] = 0;
  body["group"] = 0;
  body["cwd"] = "";
  return json::serialize(body);
}
