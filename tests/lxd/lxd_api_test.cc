/*
 * Feeds hand-made replies to the parsers of the daemon's JSON and compares what comes back, with
 * no socket involved. Two small builders put together the text of an operation listing, which
 * becomes the body of an HttpReply for parseTasksOn; error replies are written out in full. A
 * failed parse is checked by its message, and for parseInstanceStatusCode by its kind as well.
 */
#include "lxd/lxd_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The operation list as LXD 5.0 answers GET /1.0/operations?recursion=1, by
// status; a stop of "a" is under way.
std::string listing(const std::string& byStatus) {
  // The argument is pasted in as raw JSON, so it must be a complete value: "{}" gives a listing
  // with no status at all.
  return R"({"type":"sync","status":"Success","status_code":200,"operation":"","error_code":0,"error":"","metadata":)" +
         byStatus + "}";
}
std::string op(const std::string& id, const std::string& cls, int code, const std::string& instance) {
  return R"({"id":")" + id + R"(","class":")" + cls + R"(","description":"Stopping instance","status_code":)" +
         std::to_string(code) + R"(,"resources":{"instances":["/1.0/instances/)" + instance +
         R"("]},"metadata":null,"may_cancel":false,"err":"","location":"none"})";
}

TEST(ParseTasksOnTest, OnlyUnfinishedTasksOnThatInstance) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> want;
  };
  // The ids are compared in order, so the pending p1 must come before the running s1. Instance
  // "ab" is there because its path begins with the path of "a": a match by prefix alone would
  // report its stop.
  const std::vector<Case> cases{
      {"a stop of the instance", listing(R"({"running":[)" + op("s1", "task", 103, "a") + "]}"), {"s1"}},
      {"a stop of another", listing(R"({"running":[)" + op("s1", "task", 103, "ab") + "]}"), {}},
      {"a command running in it", listing(R"({"running":[)" + op("x1", "websocket", 103, "a") + "]}"), {}},
      {"a stop that ended", listing(R"({"success":[)" + op("s0", "task", 200, "a") + "]}"), {}},
      {"pending and running",
       listing(R"({"pending":[)" + op("p1", "task", 105, "a") + R"(],"running":[)" + op("s1", "task", 103, "a") + "]}"),
       {"p1", "s1"}},
      {"no operations at all", listing("{}"), {}},
      {"a status with nothing", listing(R"({"running":null})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<std::string>> ids = parseTasksOn(HttpReply{200, c.body}, "/1.0/instances/a");
    ASSERT_TRUE(ids) << ids.error().text;
    EXPECT_EQ(*ids, c.want);
  }
}

TEST(ParseTasksOnTest, AnErrorReplyIsTheError) {
  // The refusal must come back as an error, since an empty list would read as nothing under way.
  Result<std::vector<std::string>> ids =
      parseTasksOn(HttpReply{403, R"({"type":"error","error":"not authorized","error_code":403})"}, "/1.0/instances/a");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().text, "not authorized");
}

// The daemon's refusals carry a kind that callers can branch on; a reply
// that is not the daemon's at all carries none.
TEST(ParseReplyTest, ErrorsCarryTheirKind) {
  struct {
    const char* what;
    HttpReply reply;
    Error want;
  } cases[] = {
      {"not found", {404, R"({"type":"error","error":"Instance not found","error_code":404})"},
       {"Instance not found", ErrorKind::NotFound}},
      {"refused", {403, R"({"type":"error","error":"not authorized","error_code":403})"},
       {"not authorized", ErrorKind::Refused}},
      {"not JSON, an error status", {500, "Internal Server Error\n"},
       {"status 500: Internal Server Error", ErrorKind::Refused}},
      {"not JSON, a success", {200, "hello"}, {"reply is not a JSON object: hello", ErrorKind::Unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::int64_t> code = parseInstanceStatusCode(c.reply);
    ASSERT_FALSE(code);
    // Compares text and kind together. The 500 body ends in a newline that the wanted message
    // lacks.
    EXPECT_EQ(code.error(), c.want);
  }
}

}  // namespace
