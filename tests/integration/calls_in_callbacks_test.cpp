// Exported calls made from inside the library's callbacks, on the request
// itself and on another running one, for every exported name the library
// has (tests/windows/skiff.exports); a host that refuses registrations;
// the order of the queue; pauses right after a send.  Real transfers on
// the shipped libuv adapter against nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/internal.h"
#include "fixtures.h"
#include "log_capture.h"
#include "uv_host.h"

namespace {

using namespace skiff_test;
using Clock = std::chrono::steady_clock;

const size_t kBodyA = 2 << 20;
const size_t kBodyB = 768 << 10;
const size_t kBodyW = 512 << 10;
const size_t kBodyN = 256 << 10;
const size_t kUpload = 1 << 20;

class CallsInCallbacksServer : public ::testing::Environment {
public:
   void SetUp() override
   {
      const TestCerts &certs = TestCerts::get();
      nginx = new Nginx(NginxConfig()
                           .echoModule()
                           .tls(certs.serverCert, certs.serverKey)
                           .patternFile("a.bin", kBodyA, 1)
                           .patternFile("b.bin", kBodyB, 2)
                           .patternFile("w.bin", kBodyW, 3)
                           .patternFile("n.bin", kBodyN, 4)
                           .file("small.txt", "small")
                           // The other request is still running when the
                           // first one's callbacks (or completion) come:
                           // nginx sends one second's worth at once, the
                           // rest (256 KiB) takes half a second.
                           .location("location /slow/ { limit_rate 512k; alias {{docroot}}/; }")
                           .location("location = /sink { client_max_body_size 0; "
                                     "client_body_buffer_size 64k; echo_read_request_body; "
                                     "echo ok; }"));
   }
   void TearDown() override { delete nginx; }
   static Nginx *nginx;
};

Nginx *CallsInCallbacksServer::nginx = nullptr;
const auto *const environment = ::testing::AddGlobalTestEnvironment(new CallsInCallbacksServer);

Nginx &Server()
{
   return *CallsInCallbacksServer::nginx;
}

// ---------------------------------------------------------------------
// The table: callback x call x target

enum class Where {
   RecvProgress,
   SendProgress,
   SourceRead,
   TlsContext,
   Completion,
   // The source's operations that the start of the transfer calls.
   SourceRewindAtStart,
   SourceLengthAtStart
};
// What a scenario calls.  Each call that ends, starts, pauses or stops
// requests has scenarios of its own; every other export is called in one
// scenario per callback and target, one after the other (Others).
enum class Call { Cancel, Free, Send, Pause, Kick, Shutdown, Abort, Others };
enum class Target { Self, Other };

const char *Name(Where w)
{
   const char *names[] = {"RecvProgress", "SendProgress",        "SourceRead",         "TlsContext",
                          "Completion",   "SourceRewindAtStart", "SourceLengthAtStart"};
   return names[static_cast<int>(w)];
}
const char *Name(Call c)
{
   const char *names[] = {"Cancel", "Free", "Send", "Pause", "Kick", "Shutdown", "Abort", "Others"};
   return names[static_cast<int>(c)];
}

struct Scenario;

// One request of a scenario and everything its procedures saw.
struct Party {
   Scenario *scenario = nullptr;
   const char *name = "";
   SkiffRequest *request = nullptr;
   std::string expected; // the response content it must get
   std::string received; // bytes its receive procedure accepted
   std::string content;  // the response content (expected.size() bytes)
   int completions = 0;
   SkiffErrorCode code = 0;
   int recvCalls = 0;
   int sendCalls = 0; // send progress reports or source reads
   bool owned = true; // the test frees it at the end
   // Set by the call under test.
   bool ended = false;   // cancelled or freed
   bool aborted = false; // Skiff_AbortRequest took it
   int completionsAtCall = 0;
   int recvCallsAtCall = 0;
   // A body read through the caller's source operations.
   std::string body;
   size_t bodyPosition = 0;
};

struct Scenario {
   Where where;
   Call call;
   Target target;
   Party a, b, w, n;
   bool acted = false;
   int actCall = 0;
   bool shutDown = false;
   // A pause waiting for its resume or kick.
   Party *paused = nullptr;
   bool pausedSend = false;
   int pausedCalls = 0;
   Clock::time_point pausedAt;
};

bool SKIFF_CALL RecordRecv(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                           uint64_t, void *clientData);
void SKIFF_CALL TlsContext(SkiffRequest *, void *, void *clientData);
size_t SKIFF_CALL SourceRead(void *data, void *buffer, size_t size, size_t nmemb);
bool SKIFF_CALL SourceRewind(void *data);
size_t SKIFF_CALL SourceLength(void *data);
const SkiffSourceOps sourceOps = {SourceRead, SourceRewind, SourceLength, nullptr};
bool SKIFF_CALL RecordSend(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                           void *clientData);
void SKIFF_CALL Completed(SkiffRequest *, SkiffResponse *response, void *clientData);

// ---------------------------------------------------------------------
// The rows: every exported name (tests/windows/skiff.exports, read when
// the tests are listed) and how the table calls it.  A name without a row
// fails ExportTable.EveryExportHasARow, so a new export needs one here.

SkiffRequest *NewGet(const std::string &url);

// An idle request of the callback's own, for the setters whose value would
// change what the target does if the target is still in its start.
SkiffRequest *Fresh()
{
   return NewGet(Server().url("/small.txt"));
}

// The lines a log procedure set from a callback received.
struct LogRecord {
   int lines = 0;
   std::string last;
};

void SKIFF_CALL RecordLog(int, const char *message, void *clientData)
{
   auto *record = static_cast<LogRecord *>(clientData);
   record->lines++;
   record->last = message;
}

// Runs call() with the log going to a record, and returns the record.
template <typename F>
LogRecord Logged(F call)
{
   LogRecord record;
   Skiff_SetLogProc(RecordLog, &record);
   call();
   Skiff_SetLogProc(nullptr, nullptr);
   return record;
}

const std::string &CookieFilePath()
{
   static ScratchDir dir("skiff-calls");
   static const std::string path = dir.file("cookies.txt");
   return path;
}

// A group whose limits never hold the target back.
SkiffBandwidthGroup *OpenGroup()
{
   return Skiff_CreateBandwidthGroup(uint64_t{1} << 40, uint64_t{1} << 40);
}

bool TargetHasEnded(const Party &t)
{
   return t.completions > 0;
}

struct Row {
   const char *name;
   Call call;
   // Call::Others: makes the call from the callback, on the target t or
   // the library, and checks what it returns.
   void (*others)(Scenario &s, Party &t);
   // Set for a name not called from a callback: why not, and what is
   // asserted instead.
   const char *excluded;
};

using C = Call;
const Row kRows[] = {
   {"Skiff_AbortRequest", C::Abort, nullptr, nullptr},
   {"Skiff_AddRequestToBandwidthGroup", C::Others,
    [](Scenario &, Party &t) {
       SkiffBandwidthGroup *g = OpenGroup();
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request));
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request)) << "already a member";
       Skiff_RemoveRequestFromBandwidthGroup(g, t.request);
       Skiff_DeleteBandwidthGroup(g);
    },
    nullptr},
   {"Skiff_AddResolve", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_AddResolve(f, "table.test:80:127.0.0.1"));
       EXPECT_FALSE(Skiff_AddResolve(f, "no pin"));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_AddTraceSecretHeader", C::Others,
    [](Scenario &, Party &) { EXPECT_TRUE(Skiff_AddTraceSecretHeader("X-Table-Secret")); },
    nullptr},
   {"Skiff_AllocMemorySource", C::Others,
    [](Scenario &, Party &) {
       static const char data[] = "abc";
       SkiffSource *source = Skiff_AllocMemorySource(data, 3, nullptr);
       ASSERT_NE(source, nullptr);
       Skiff_FreeSource(source);
    },
    nullptr},
   {"Skiff_AllocSource", C::Others,
    [](Scenario &, Party &t) {
       SkiffSource *source = Skiff_AllocSource(&sourceOps, &t);
       ASSERT_NE(source, nullptr);
       Skiff_FreeSource(source);
       EXPECT_EQ(Skiff_AllocSource(nullptr, &t), nullptr);
    },
    nullptr},
   {"Skiff_AllocStringSource", C::Others,
    [](Scenario &, Party &) {
       SkiffSource *source = Skiff_AllocStringSource("abc");
       ASSERT_NE(source, nullptr);
       Skiff_FreeSource(source);
    },
    nullptr},
   {"Skiff_AppendRangeRequestHeader", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_AppendRangeRequestHeader(f, 0, 10));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_AppendRequestHeader", C::Others,
    [](Scenario &, Party &t) {
       // Recorded on the target: read at a start, so a running transfer
       // goes on as it was.
       EXPECT_TRUE(Skiff_AppendRequestHeader(t.request, "X-Table: 1"));
       EXPECT_FALSE(Skiff_AppendRequestHeader(t.request, "X-Table: 1\r\nX-Smuggled: 1"));
    },
    nullptr},
   {"Skiff_CancelRequest", C::Cancel, nullptr, nullptr},
   {"Skiff_ChangeBandwidthGroup", C::Others,
    [](Scenario &, Party &t) {
       SkiffBandwidthGroup *g = OpenGroup();
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request));
       Skiff_ChangeBandwidthGroup(g, uint64_t{1} << 41, uint64_t{1} << 41);
       Skiff_DeleteBandwidthGroup(g); // with the target still a member
    },
    nullptr},
   {"Skiff_CreateBandwidthGroup", C::Others,
    [](Scenario &, Party &) {
       SkiffBandwidthGroup *g = Skiff_CreateBandwidthGroup(0, 0);
       ASSERT_NE(g, nullptr);
       Skiff_DeleteBandwidthGroup(g);
    },
    nullptr},
   {"Skiff_CreateCookieFile", C::Others,
    [](Scenario &, Party &) {
       SkiffCookieJar *jar = Skiff_CreateCookieFile(CookieFilePath().c_str());
       ASSERT_NE(jar, nullptr);
       Skiff_FreeCookieJar(jar);
    },
    nullptr},
   {"Skiff_CreateCookieJar", C::Others,
    [](Scenario &, Party &) {
       SkiffCookieJar *jar = Skiff_CreateCookieJar();
       ASSERT_NE(jar, nullptr);
       Skiff_FreeCookieJar(jar);
    },
    nullptr},
   {"Skiff_CreateRequest", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *r = Skiff_CreateRequest(Server().url("/small.txt").c_str(), SKIFF_METHOD_GET,
                                             nullptr, nullptr, "");
       ASSERT_NE(r, nullptr);
       Skiff_FreeRequest(r);
    },
    nullptr},
   {"Skiff_CreateRequestEx", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *r = Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_POST, 0,
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
       ASSERT_NE(r, nullptr);
       Skiff_FreeRequest(r);
    },
    nullptr},
   {"Skiff_CreateRequestWithSSL", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *r = Skiff_CreateRequestWithSSL(Server().tlsUrl("/small.txt").c_str(),
                                                    SKIFF_METHOD_GET, nullptr, nullptr, "",
                                                    TestCerts::get().caFile.c_str(), nullptr);
       ASSERT_NE(r, nullptr);
       Skiff_FreeRequest(r);
    },
    nullptr},
   {"Skiff_DeleteBandwidthGroup", C::Others,
    [](Scenario &, Party &t) {
       SkiffBandwidthGroup *g = OpenGroup();
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request));
       Skiff_DeleteBandwidthGroup(g);
       // The target left the group with it: a new group takes it.
       g = OpenGroup();
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request));
       Skiff_DeleteBandwidthGroup(g);
    },
    nullptr},
   {"Skiff_EnableTlsKeyLog", C::Others,
    // Read when libcurl's global state is set up, long before: nothing
    // changes for the running library.
    [](Scenario &, Party &) { Skiff_EnableTlsKeyLog(false); }, nullptr},
   {"Skiff_ErrorText", C::Others,
    [](Scenario &, Party &) {
       const char *text = Skiff_ErrorText(SKIFF_ERROR_ABORTED);
       ASSERT_NE(text, nullptr);
       EXPECT_NE(text[0], '\0');
    },
    nullptr},
   {"Skiff_ForbidReuse", C::Others, [](Scenario &, Party &t) { Skiff_ForbidReuse(t.request); },
    nullptr},
   {"Skiff_FreeCookieJar", C::Others,
    [](Scenario &, Party &) {
       Skiff_FreeCookieJar(nullptr);
       Skiff_FreeCookieJar(Skiff_CreateCookieJar());
    },
    nullptr},
   {"Skiff_FreeRequest", C::Free, nullptr, nullptr},
   {"Skiff_FreeResponse", C::Others, [](Scenario &, Party &) { Skiff_FreeResponse(nullptr); },
    nullptr},
   {"Skiff_FreeSource", C::Others,
    [](Scenario &, Party &) {
       Skiff_FreeSource(nullptr);
       Skiff_FreeSource(Skiff_AllocStringSource("abc"));
    },
    nullptr},
   {"Skiff_GetEffectiveURL", C::Others,
    [](Scenario &, Party &t) {
       const char *url = nullptr;
       if (Skiff_GetEffectiveURL(t.request, &url)) {
          ASSERT_NE(url, nullptr);
          EXPECT_EQ(std::string(url).compare(0, 4, "http"), 0) << url;
       }
       EXPECT_FALSE(Skiff_GetEffectiveURL(t.request, nullptr));
    },
    nullptr},
   {"Skiff_GetNumResponseHeaders", C::Others,
    [](Scenario &, Party &t) {
       uint32_t n = Skiff_GetNumResponseHeaders(t.request);
       EXPECT_EQ(Skiff_GetResponseHeader(t.request, n), nullptr);
    },
    nullptr},
   {"Skiff_GetRecvContentInfo", C::Others,
    [](Scenario &, Party &t) {
       SkiffRecvContentInfo info;
       memset(&info, 0x55, sizeof info);
       Skiff_GetRecvContentInfo(t.request, &info);
       // Unknown until the head has come, then the length announced.
       EXPECT_TRUE(info.contentLength == -1 ||
                   info.contentLength == static_cast<int64_t>(t.expected.size()))
          << info.contentLength;
    },
    nullptr},
   {"Skiff_GetResponseCode", C::Others,
    [](Scenario &, Party &t) {
       int32_t code = -1;
       if (Skiff_GetResponseCode(t.request, &code)) {
          EXPECT_TRUE(code == 0 || code == 100 || code == 200) << code;
       }
    },
    nullptr},
   {"Skiff_GetResponseHeader", C::Others,
    [](Scenario &, Party &t) {
       for (uint32_t i = 0; i < Skiff_GetNumResponseHeaders(t.request); i++) {
          const char *line = Skiff_GetResponseHeader(t.request, i);
          ASSERT_NE(line, nullptr) << i;
          EXPECT_NE(strchr(line, ':'), nullptr) << line;
       }
    },
    nullptr},
   {"Skiff_GetState", C::Others,
    [](Scenario &, Party &t) {
       SkiffRequestState state = SKIFF_STATE_IDLE;
       ASSERT_TRUE(Skiff_GetState(t.request, &state));
       // Sent: never idle; done once its completion came.
       EXPECT_NE(state, SKIFF_STATE_IDLE);
       if (TargetHasEnded(t)) {
          EXPECT_EQ(state, SKIFF_STATE_DONE);
       }
    },
    nullptr},
   {"Skiff_GetTransferTiming", C::Others,
    [](Scenario &, Party &t) {
       SkiffTransferTiming timing;
       if (Skiff_GetTransferTiming(t.request, &timing, sizeof timing)) {
          EXPECT_LE(timing.connect, timing.total + 1000000);
       }
       EXPECT_FALSE(Skiff_GetTransferTiming(t.request, nullptr, sizeof timing));
    },
    nullptr},
   {"Skiff_GlobalCleanup", C::Others,
    [](Scenario &, Party &) {
       // Refused while the library runs: libcurl's global state stays for
       // the running transfers (they all end whole, as the scenario
       // asserts).
       LogRecord log = Logged([] { Skiff_GlobalCleanup(); });
       EXPECT_EQ(log.lines, 1);
       EXPECT_EQ(log.last.rfind("Skiff: Skiff_GlobalCleanup: ", 0), 0u) << log.last;
       EXPECT_TRUE(curlGlobalInitDone);
    },
    nullptr},
   {"Skiff_GlobalInit", C::Others, nullptr,
    "hands libcurl's global state to the host for the rest of the process (the library never "
    "ends it then): a one-time call of the host's before Skiff_Init, whose ownership "
    "HostCalls tests assert; from a callback it could only return true"},
   {"Skiff_Init", C::Others,
    [](Scenario &, Party &) {
       // The library runs: refused, and it goes on.
       EXPECT_FALSE(Skiff_Init(SkiffUv_Register, SkiffUv_Remove));
       EXPECT_TRUE(Skiff_IsInited());
    },
    nullptr},
   {"Skiff_InitEx", C::Others,
    [](Scenario &, Party &) {
       EXPECT_FALSE(Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, 1));
       EXPECT_TRUE(Skiff_IsInited());
    },
    nullptr},
   {"Skiff_IsInited", C::Others, [](Scenario &, Party &) { EXPECT_TRUE(Skiff_IsInited()); },
    nullptr},
   {"Skiff_IsPaused", C::Others,
    [](Scenario &, Party &t) {
       bool recv = true, send = true;
       EXPECT_TRUE(Skiff_IsPaused(t.request, &recv, &send));
       EXPECT_FALSE(recv || send);
    },
    nullptr},
   {"Skiff_KickRecvRequest", C::Kick, nullptr, nullptr},
   {"Skiff_NewCookieSession", C::Others,
    [](Scenario &, Party &) {
       SkiffCookieJar *jar = Skiff_CreateCookieJar();
       Skiff_SetInitialCookie(jar, "Set-Cookie: a=1; Max-Age=60");
       Skiff_NewCookieSession(jar);
       Skiff_FreeCookieJar(jar);
    },
    nullptr},
   {"Skiff_PauseRecvRequest", C::Pause, nullptr, nullptr},
   {"Skiff_PauseSendRequest", C::Pause, nullptr, nullptr},
   {"Skiff_RemoveRequestFromBandwidthGroup", C::Others,
    [](Scenario &, Party &t) {
       SkiffBandwidthGroup *g = OpenGroup();
       SkiffBandwidthGroup *other = OpenGroup();
       EXPECT_TRUE(Skiff_AddRequestToBandwidthGroup(g, t.request));
       Skiff_RemoveRequestFromBandwidthGroup(other, t.request); // not its group: nothing
       Skiff_RemoveRequestFromBandwidthGroup(g, t.request);
       Skiff_RemoveRequestFromBandwidthGroup(g, t.request); // twice: nothing
       Skiff_DeleteBandwidthGroup(other);
       Skiff_DeleteBandwidthGroup(g);
    },
    nullptr},
   {"Skiff_RewindSource", C::Others,
    [](Scenario &, Party &) {
       SkiffSource *source = Skiff_AllocStringSource("abc");
       EXPECT_TRUE(Skiff_RewindSource(source));
       EXPECT_FALSE(Skiff_RewindSource(nullptr));
       Skiff_FreeSource(source);
    },
    nullptr},
   {"Skiff_SendRequest", C::Send, nullptr, nullptr},
   {"Skiff_SendRequestEx", C::Send, nullptr, nullptr},
   {"Skiff_SetAcceptEncoding", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_SetAcceptEncoding(f, "gzip"));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetConnectTimeout", C::Others,
    [](Scenario &, Party &t) { Skiff_SetConnectTimeout(t.request, 30); }, nullptr},
   {"Skiff_SetCustomMethod", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_SetCustomMethod(f, "PATCH"));
       EXPECT_FALSE(Skiff_SetCustomMethod(f, "NOT A WORD"));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetFreshConnection", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetFreshConnection(f);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetHttpVersion", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_SetHttpVersion(f, SKIFF_HTTP_VERSION_1_1));
       EXPECT_FALSE(Skiff_SetHttpVersion(f, 12345));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetInactivityTimeout", C::Others,
    [](Scenario &, Party &t) {
       // Ignored on a sent request; on an idle one a bad state is refused
       // with a line naming the call.
       Skiff_SetInactivityTimeout(t.request, SKIFF_STATE_RECEIVING, 1);
       SkiffRequest *f = Fresh();
       LogRecord log = Logged([f] { Skiff_SetInactivityTimeout(f, 9, 1); });
       EXPECT_EQ(log.lines, 1);
       EXPECT_NE(log.last.find("Skiff: Skiff_SetInactivityTimeout: "), std::string::npos);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetInitialCookie", C::Others,
    [](Scenario &, Party &) {
       SkiffCookieJar *jar = Skiff_CreateCookieJar();
       Skiff_SetInitialCookie(jar, "Set-Cookie: b=2");
       Skiff_FreeCookieJar(jar);
    },
    nullptr},
   {"Skiff_SetIpVersion", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       EXPECT_TRUE(Skiff_SetIpVersion(f, SKIFF_IP_VERSION_4));
       EXPECT_FALSE(Skiff_SetIpVersion(f, 5));
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetLogProc", C::Others,
    [](Scenario &, Party &) {
       // Set and reset from here; the lines in between reach it.
       LogRecord log = Logged([] { Skiff_AbortRequest(nullptr, "through the table's proc"); });
       EXPECT_EQ(log.lines, 1);
       EXPECT_EQ(log.last, "Skiff: through the table's proc\n");
    },
    nullptr},
   {"Skiff_SetMaxBodySize", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetMaxBodySize(f, 1 << 20);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetMaxHostConnections", C::Others,
    // Accepted inside libcurl too (applied once it has returned); 0 is no
    // limit, as before.
    [](Scenario &, Party &) { EXPECT_TRUE(Skiff_SetMaxHostConnections(0)); }, nullptr},
   {"Skiff_SetMaxOriginConnections", C::Others,
    [](Scenario &, Party &) {
       EXPECT_TRUE(Skiff_SetMaxOriginConnections(SKIFF_DEFAULT_ORIGIN_CONNECTIONS));
    },
    nullptr},
   {"Skiff_SetMultiplexWait", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetMultiplexWait(f, true);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetProxy", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetProxy(f, "http://127.0.0.1:9", SKIFF_PROXY_HTTP);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetProxyEx", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetProxyEx(f, "http://127.0.0.1:9", SKIFF_PROXY_HTTP, SKIFF_AUTH_BASIC, "u", "p");
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetRedirects", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetRedirects(f, false, 0);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetRequestNameAndPassword", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetRequestNameAndPassword(f, SKIFF_AUTH_BASIC, "u", "p");
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetSslCrlFilePath", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetSslCrlFilePath(f, "/nonexistent.crl");
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetSslCtxProc", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetSslCtxProc(f, TlsContext);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetSslManualVerification", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetSslManualVerification(f, true);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetTotalTimeout", C::Others,
    [](Scenario &, Party &) {
       SkiffRequest *f = Fresh();
       Skiff_SetTotalTimeout(f, 1000);
       Skiff_FreeRequest(f);
    },
    nullptr},
   {"Skiff_SetUserAgent", C::Others,
    [](Scenario &, Party &t) { Skiff_SetUserAgent(t.request, "skiff-table"); }, nullptr},
   {"Skiff_Shutdown", C::Shutdown, nullptr, nullptr},
};

// The exported names, in the file's order.
std::vector<std::string> ExportedNames()
{
   std::vector<std::string> names;
   std::ifstream in(SKIFF_EXPORTS_FILE);
   std::string line;
   while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '#') {
         names.push_back(line);
      }
   }
   return names;
}

const Row *RowOf(const std::string &name)
{
   for (const Row &row : kRows) {
      if (name == row.name) {
         return &row;
      }
   }
   return nullptr;
}

// The calls the exported names need, each once, in the order of Call;
// from is the set a callback kind takes.
std::vector<Call> CallsOfExports(std::initializer_list<Call> from)
{
   std::set<Call> needed;
   for (const std::string &name : ExportedNames()) {
      const Row *row = RowOf(name);
      if (row != nullptr && row->excluded == nullptr) {
         needed.insert(row->call);
      }
   }
   std::vector<Call> calls;
   for (Call c : from) {
      if (needed.count(c) != 0) {
         calls.push_back(c);
      }
   }
   return calls;
}

// Every other export, from the callback, on the target t.
void CallOthers(Scenario &s, Party &t)
{
   for (const std::string &name : ExportedNames()) {
      const Row *row = RowOf(name);
      if (row != nullptr && row->call == Call::Others && row->others != nullptr) {
         SCOPED_TRACE(name);
         row->others(s, t);
      }
   }
}

int SideCalls(const Scenario &s)
{
   return s.pausedSend ? s.paused->sendCalls : s.paused->recvCalls;
}

// Ends a pause of the scenario (from a callback or from the loop), after
// checking that it held: the paused side took no data since.
void Resume(Scenario &s)
{
   Party *p = s.paused;
   s.paused = nullptr;
   EXPECT_EQ(s.pausedSend ? p->sendCalls : p->recvCalls, s.pausedCalls)
      << p->name << ": the pause did not hold";
   if (s.call == Call::Kick) {
      EXPECT_TRUE(Skiff_KickRecvRequest(p->request)) << p->name;
   } else if (s.pausedSend) {
      EXPECT_TRUE(Skiff_PauseSendRequest(p->request, false)) << p->name;
   } else {
      EXPECT_TRUE(Skiff_PauseRecvRequest(p->request, false)) << p->name;
   }
   bool recv = true, send = true;
   EXPECT_TRUE(Skiff_IsPaused(p->request, &recv, &send));
   EXPECT_FALSE(recv || send) << p->name;
}

SkiffRequest *NewGet(const std::string &url)
{
   return Skiff_CreateRequest(url.c_str(), SKIFF_METHOD_GET, nullptr, nullptr, "");
}

bool SendParty(Party &p)
{
   return Skiff_SendRequestEx(p.request, 0, RecordSend, RecordRecv, Completed, &p);
}

// The call under test, made by `caller`'s callback.
void Act(Party &caller)
{
   Scenario &s = *caller.scenario;
   // The data callbacks act at their third call, in the middle of the
   // transfer; the others at their only one.
   if (!s.acted && caller.recvCalls + caller.sendCalls < 3 &&
       (s.where == Where::RecvProgress || s.where == Where::SendProgress ||
        s.where == Where::SourceRead)) {
      return;
   }
   if (!s.acted) {
      s.acted = true;
      s.actCall = caller.recvCalls + caller.sendCalls;
      Party &t = s.target == Target::Self ? s.a : s.b;
      t.completionsAtCall = t.completions;
      t.recvCallsAtCall = t.recvCalls;
      switch (s.call) {
      case Call::Cancel:
         Skiff_CancelRequest(t.request);
         t.ended = true;
         break;
      case Call::Free:
         Skiff_FreeRequest(t.request);
         t.request = nullptr;
         t.owned = false;
         t.ended = true;
         break;
      case Call::Send: {
         // Not idle: refused, and nothing changes for it.  A new request
         // sent from here starts once libcurl has returned.
         EXPECT_FALSE(Skiff_SendRequest(t.request, Completed, &t));
         s.n.request = NewGet(Server().url("/n.bin"));
         EXPECT_TRUE(SendParty(s.n));
         break;
      }
      case Call::Pause:
      case Call::Kick: {
         bool uploadSelf =
            &t == &s.a && (s.where == Where::SendProgress || s.where == Where::SourceRead);
         bool sendSide = s.call == Call::Pause && uploadSelf;
         // A transfer libcurl still runs can be paused; a finished one
         // (the completion's own request, or the other one on a slow
         // machine) cannot.
         bool running = t.request->transfer.inMulti;
         bool ok = sendSide ? Skiff_PauseSendRequest(t.request, true)
                            : Skiff_PauseRecvRequest(t.request, true);
         EXPECT_EQ(ok, running) << "pause of " << t.name;
         if (ok) {
            bool recv = false, send = false;
            Skiff_IsPaused(t.request, &recv, &send);
            EXPECT_TRUE(sendSide ? send : recv);
            s.paused = &t;
            s.pausedSend = sendSide;
            s.pausedCalls = SideCalls(s);
            s.pausedAt = Clock::now();
         }
         break;
      }
      case Call::Abort: {
         // A request that runs (or is inside its start) ends with the
         // abort; one that ended keeps its own end.
         const bool running = !t.request->transfer.attempt.transferDone &&
                              !t.request->links.deliveryPending && t.completions == 0;
         t.aborted = Skiff_AbortRequest(t.request, "from the table");
         EXPECT_EQ(t.aborted, running) << "abort of " << t.name;
         break;
      }
      case Call::Others:
         CallOthers(s, t);
         break;
      case Call::Shutdown:
         Skiff_Shutdown();
         EXPECT_FALSE(Skiff_IsInited());
         s.shutDown = true;
         for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
            p->completionsAtCall = p->completions;
            p->owned = false; // freed with the library
         }
         break;
      }
      return;
   }
   // A later call of the same callback resumes the other request: libcurl
   // holds its data and would deliver them inside this callback.
   if (s.paused != nullptr && s.paused != &caller &&
       caller.recvCalls + caller.sendCalls >= s.actCall + 8) {
      Resume(s);
   }
}

bool SKIFF_CALL RecordRecv(SkiffRequest *, uint32_t size, const void *data, uint64_t, uint64_t,
                           uint64_t, void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended || p.aborted) << p.name << ": receive procedure called after the call";
   p.recvCalls++;
   p.received.append(static_cast<const char *>(data), size);
   if (&p == &p.scenario->a && p.scenario->where == Where::RecvProgress) {
      Act(p);
   }
   return true;
}

bool SKIFF_CALL RecordSend(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                           void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended || p.aborted) << p.name << ": send procedure called after the call";
   if (&p == &p.scenario->a && p.scenario->where == Where::SendProgress) {
      p.sendCalls++;
      Act(p);
   }
   return true;
}

size_t SKIFF_CALL SourceRead(void *data, void *buffer, size_t size, size_t nmemb)
{
   Party &p = *static_cast<Party *>(data);
   EXPECT_FALSE(p.ended || p.aborted) << "source read after the call";
   size_t n = std::min(size * nmemb, p.body.size() - p.bodyPosition);
   memcpy(buffer, p.body.data() + p.bodyPosition, n);
   p.bodyPosition += n;
   p.sendCalls++;
   if (p.scenario->where == Where::SourceRead) {
      Act(p);
   }
   return n;
}

bool SKIFF_CALL SourceRewind(void *data)
{
   Party &p = *static_cast<Party *>(data);
   p.bodyPosition = 0;
   if (p.scenario->where == Where::SourceRewindAtStart) {
      Act(p); // acts at its first call, in the start
   }
   return true;
}

size_t SKIFF_CALL SourceLength(void *data)
{
   Party &p = *static_cast<Party *>(data);
   if (p.scenario->where == Where::SourceLengthAtStart) {
      Act(p); // acts at its first call, in the start
   }
   return p.body.size();
}

void SKIFF_CALL TlsContext(SkiffRequest *, void *, void *clientData)
{
   Act(*static_cast<Party *>(clientData));
}

void SKIFF_CALL Completed(SkiffRequest *, SkiffResponse *response, void *clientData)
{
   Party &p = *static_cast<Party *>(clientData);
   EXPECT_FALSE(p.ended) << p.name << ": completion after the call";
   p.completions++;
   p.code = response->errorCode;
   // The response holds what the receive procedure accepted (an aborted
   // transfer keeps none of the bytes of the aborting call), then a NUL.
   p.content.assign(response->content, response->contentSize);
   EXPECT_EQ(response->content[response->contentSize], '\0') << p.name;
   if (p.aborted) {
      EXPECT_EQ(p.received.compare(0, p.content.size(), p.content), 0) << p.name;
   } else {
      EXPECT_EQ(p.content.size(), p.received.size()) << p.name;
   }
   Skiff_FreeResponse(response);
   if (&p == &p.scenario->a && p.scenario->where == Where::Completion) {
      Act(p);
   }
}

class CallsInCallbacks : public ::testing::TestWithParam<std::tuple<Where, Call, Target>> {};

TEST_P(CallsInCallbacks, EveryRequestEndsExactlyOnceAndTheOthersStayWhole)
{
   UvHost host;
   Scenario s;
   std::tie(s.where, s.call, s.target) = GetParam();
   s.a.name = "self";
   s.b.name = "other";
   s.w.name = "witness";
   s.n.name = "new";
   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      p->scenario = &s;
   }
   s.b.expected = patternBytes(kBodyB, 2);
   s.w.expected = patternBytes(kBodyW, 3);
   s.n.expected = patternBytes(kBodyN, 4);

   SkiffSource *source = nullptr;
   switch (s.where) {
   case Where::RecvProgress:
      s.a.request = NewGet(Server().url("/a.bin"));
      s.a.expected = patternBytes(kBodyA, 1);
      break;
   case Where::SendProgress:
   case Where::SourceRead:
   case Where::SourceRewindAtStart:
   case Where::SourceLengthAtStart:
      s.a.body = patternBytes(kUpload, 5);
      source = s.where != Where::SendProgress
                  ? Skiff_AllocSource(&sourceOps, &s.a)
                  : Skiff_AllocMemorySource(s.a.body.data(), s.a.body.size(), nullptr);
      s.a.request = Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT, 0,
                                          nullptr, nullptr, source, nullptr, nullptr);
      s.a.expected = "ok\n";
      break;
   case Where::TlsContext:
      s.a.request =
         Skiff_CreateRequestWithSSL(Server().tlsUrl("/a.bin").c_str(), SKIFF_METHOD_GET, nullptr,
                                    nullptr, "", TestCerts::get().caFile.c_str(), nullptr);
      Skiff_SetSslCtxProc(s.a.request, TlsContext);
      s.a.expected = patternBytes(kBodyA, 1);
      break;
   case Where::Completion:
      s.a.request = NewGet(Server().url("/small.txt"));
      s.a.expected = "small";
      break;
   }
   s.b.request = NewGet(Server().url("/slow/b.bin"));
   s.w.request = NewGet(Server().url("/w.bin"));
   ASSERT_TRUE(SendParty(s.b));
   ASSERT_TRUE(SendParty(s.w));
   ASSERT_TRUE(SendParty(s.a));

   auto settled = [&](const Party &p) {
      return p.request == nullptr || p.ended || p.completions > 0 || s.shutDown;
   };
   ASSERT_TRUE(host.RunUntil(
      [&] {
         if (s.shutDown) {
            return true;
         }
         if (s.paused != nullptr && Clock::now() - s.pausedAt > std::chrono::milliseconds(150)) {
            Resume(s); // from the loop: the callback does not come again
         }
         return s.acted && s.paused == nullptr && settled(s.a) && settled(s.b) && settled(s.w) &&
                settled(s.n);
      },
      30000))
      << "acted " << s.acted << ", completions " << s.a.completions << s.b.completions
      << s.w.completions << s.n.completions;
   if (s.shutDown) {
      EXPECT_EQ(SkiffUv_RegistrationCount(), 0u) << "registrations left after the shutdown";
   }
   // Long enough for a cancelled or freed transfer that went on anyway to
   // finish (the other request's body takes half a second).
   host.RunFor(s.call == Call::Cancel || s.call == Call::Free || s.call == Call::Abort || s.shutDown
                  ? 700
                  : 50);

   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      SCOPED_TRACE(p->name);
      if (p == &s.n && s.call != Call::Send) {
         continue;
      }
      if (p->ended || s.shutDown) {
         // Nothing after the call: a completion delivered before it stands.
         EXPECT_EQ(p->completions, p->completionsAtCall);
         if (p->ended && p == &s.a && s.where == Where::RecvProgress) {
            // Stopped at once: not one more byte after the call.
            EXPECT_EQ(p->recvCalls, p->recvCallsAtCall);
            EXPECT_LT(p->received.size(), p->expected.size());
         }
         continue;
      }
      if (p->aborted) {
         // Exactly one completion after the call, with the abort's code.
         EXPECT_EQ(p->completions, p->completionsAtCall + 1);
         EXPECT_EQ(p->code, SKIFF_ERROR_ABORTED);
         if (p == &s.a && s.where == Where::RecvProgress) {
            EXPECT_EQ(p->recvCalls, p->recvCallsAtCall) << "bytes after the abort";
         }
         continue;
      }
      EXPECT_EQ(p->completions, 1);
      EXPECT_EQ(p->code, SKIFF_ERROR_NONE);
      EXPECT_TRUE(p->content == p->expected) << "content differs";
      if (p->expected.size() > 3) {
         EXPECT_TRUE(p->received == p->expected) << "received bytes differ";
      }
   }
   if (s.call == Call::Cancel) {
      Party &t = s.target == Target::Self ? s.a : s.b;
      SkiffRequestState state = 0;
      EXPECT_TRUE(Skiff_GetState(t.request, &state));
      EXPECT_EQ(state, SKIFF_STATE_DONE);
      EXPECT_FALSE(t.request->transfer.inMulti);
   }

   // Later sends work.
   if (s.shutDown) {
      ASSERT_TRUE(Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, 0xFFFFFFFFu));
   }
   SkiffRequest *later = NewGet(Server().url("/w.bin"));
   Completion c = RunOne(host, later);
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(c.content, s.w.expected.substr(0, c.content.size()));
   Skiff_FreeRequest(later);

   for (Party *p : {&s.a, &s.b, &s.w, &s.n}) {
      if (p->owned && p->request != nullptr) {
         Skiff_FreeRequest(p->request);
      }
   }
   host.Shutdown();
   Skiff_FreeSource(source);
}

std::string ScenarioName(const ::testing::TestParamInfo<std::tuple<Where, Call, Target>> &info)
{
   return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) +
          (std::get<2>(info.param) == Target::Self ? "_Self" : "_Other");
}

// The calls come from the exported names: each scenario kind that some
// export's row needs.
INSTANTIATE_TEST_SUITE_P(
   Table, CallsInCallbacks,
   ::testing::Combine(::testing::Values(Where::RecvProgress, Where::SendProgress, Where::SourceRead,
                                        Where::TlsContext, Where::Completion),
                      ::testing::ValuesIn(CallsOfExports({Call::Cancel, Call::Free, Call::Send,
                                                          Call::Pause, Call::Kick, Call::Shutdown,
                                                          Call::Abort, Call::Others})),
                      ::testing::Values(Target::Self, Target::Other)),
   ScenarioName);

// The start calls the source's rewind and length before the transfer
// exists: calls from there wait like calls from libcurl's callbacks.  The
// transfer is not running yet, so nothing is paused or kicked there.
INSTANTIATE_TEST_SUITE_P(
   AtStart, CallsInCallbacks,
   ::testing::Combine(::testing::Values(Where::SourceRewindAtStart, Where::SourceLengthAtStart),
                      ::testing::ValuesIn(CallsOfExports({Call::Cancel, Call::Free, Call::Send,
                                                          Call::Shutdown, Call::Abort,
                                                          Call::Others})),
                      ::testing::Values(Target::Self, Target::Other)),
   ScenarioName);

// Every exported name has its row, and every row names an export: a new
// export without a row fails here.  A row not called from callbacks says
// why.
TEST(ExportTable, EveryExportHasARow)
{
   std::vector<std::string> names = ExportedNames();
   ASSERT_GT(names.size(), 50u) << "read from " << SKIFF_EXPORTS_FILE;
   std::set<std::string> exported(names.begin(), names.end());
   for (const std::string &name : names) {
      const Row *row = RowOf(name);
      EXPECT_NE(row, nullptr) << name << " has no row in the calls-in-callbacks table";
      if (row == nullptr) {
         continue;
      }
      const bool others = row->call == Call::Others;
      if (row->excluded != nullptr) {
         EXPECT_TRUE(others && row->others == nullptr) << name;
         EXPECT_GT(strlen(row->excluded), 20u) << name << ": say why it is not called";
      } else {
         EXPECT_EQ(others, row->others != nullptr) << name;
      }
   }
   for (const Row &row : kRows) {
      EXPECT_EQ(exported.count(row.name), 1u) << row.name << " is not exported";
   }
}

// ---------------------------------------------------------------------
// A kick from the loop: its own driver pass runs the kicked request's
// procedure, which frees the request; the kick still reads the request
// after that pass, so the release waits until the kick returns (the
// sanitizer build sees a use after free otherwise).

struct FreeingOnResume {
   SkiffRequest *request = nullptr;
   int calls = 0;
   bool paused = false;
   bool freed = false;
   int completions = 0;
};

bool SKIFF_CALL PauseThenFree(SkiffRequest *request, uint32_t, const void *, uint64_t, uint64_t,
                              uint64_t, void *clientData)
{
   auto &f = *static_cast<FreeingOnResume *>(clientData);
   EXPECT_FALSE(f.freed) << "procedure called after the free";
   if (++f.calls == 1) {
      f.paused = true;
      return false; // held until the kick, which hands these bytes again
   }
   if (f.calls == 2) {
      return true;
   }
   // Bytes read from the socket in the kick's own pass.
   Skiff_FreeRequest(request);
   f.freed = true;
   return true;
}

void SKIFF_CALL CountFreeingCompletion(SkiffRequest *, SkiffResponse *response, void *clientData)
{
   static_cast<FreeingOnResume *>(clientData)->completions++;
   Skiff_FreeResponse(response);
}

TEST(KickFromTheLoop, ARequestFreedInsideTheKickIsReleasedAfterIt)
{
   UvHost host;
   FreeingOnResume f;
   f.request = NewGet(Server().url("/a.bin"));
   SkiffRequest *other = NewGet(Server().url("/w.bin"));
   Completion o;
   ASSERT_TRUE(
      Skiff_SendRequestEx(f.request, 0, nullptr, PauseThenFree, CountFreeingCompletion, &f));
   ASSERT_TRUE(Skiff_SendRequest(other, Complete, &o));
   ASSERT_TRUE(host.RunUntil([&] { return f.paused; }));
   EXPECT_TRUE(Skiff_KickRecvRequest(f.request));
   EXPECT_TRUE(f.freed) << "the kick's pass delivered the held data";
   ASSERT_TRUE(host.RunUntil([&] { return o.calls > 0; }));
   host.RunFor(50);
   EXPECT_EQ(f.completions, 0);
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
   EXPECT_EQ(o.content, patternBytes(kBodyW, 3).substr(0, o.content.size()));
   Skiff_FreeRequest(other);
}

// ---------------------------------------------------------------------
// A host that refuses one registration

// Forwards to the libuv adapter but refuses the refuseAt-th registration
// (counting from 1; 0 refuses none).
// With only set, only registrations of that callback are counted.
struct Refuser {
   static int count;
   static int refuseAt;
   static SkiffPollCallback only;
   static uint32_t onlyKind; // 0: timers and sockets
   static int32_t SKIFF_CALL Register(uint32_t classSet, uint32_t flags, SkiffPollCallback cb,
                                      void *clientData, uint32_t kind, int64_t info, void *lock)
   {
      if ((only == nullptr || cb == only) && (onlyKind == 0 || kind == onlyKind) &&
          ++count == refuseAt) {
         return 1;
      }
      return SkiffUv_Register(classSet, flags, cb, clientData, kind, info, lock);
   }
};
int Refuser::count = 0;
int Refuser::refuseAt = 0;
SkiffPollCallback Refuser::only = nullptr;
uint32_t Refuser::onlyKind = 0;

struct Outcome {
   bool sent = false;
   Completion completion;
};

// Two requests at once, one with an inactivity limit and one throttled by
// a bandwidth group, so that every kind of registration comes up.  Returns
// the registrations made.
int RunRefusing(UvHost &host, int refuseAt, Outcome &limited, Outcome &throttled)
{
   host.Shutdown();
   Refuser::count = 0;
   Refuser::refuseAt = refuseAt;
   EXPECT_TRUE(Skiff_Init(Refuser::Register, SkiffUv_Remove));
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, 2 << 20);
   SkiffRequest *a = NewGet(Server().url("/w.bin"));
   Skiff_SetInactivityTimeout(a, SKIFF_STATE_RECEIVING, 30);
   SkiffRequest *b = NewGet(Server().url("/n.bin"));
   Skiff_AddRequestToBandwidthGroup(group, b);
   limited.sent = Skiff_SendRequest(a, Complete, &limited.completion);
   throttled.sent = Skiff_SendRequest(b, Complete, &throttled.completion);
   auto ended = [](const Outcome &o) { return !o.sent || o.completion.calls > 0; };
   EXPECT_TRUE(host.RunUntil([&] { return ended(limited) && ended(throttled); }, 20000))
      << "refusing registration " << refuseAt;
   host.RunFor(30); // a second completion would come now
   Skiff_FreeRequest(a);
   Skiff_FreeRequest(b);
   Skiff_DeleteBandwidthGroup(group);
   return Refuser::count;
}

TEST(RefusingHost, EveryRequestEndsExactlyOnceWhicheverRegistrationIsRefused)
{
   LogCapture log;
   UvHost host;
   Outcome limited, throttled;
   int registrations = RunRefusing(host, 0, limited, throttled);
   ASSERT_EQ(limited.completion.calls, 1);
   ASSERT_EQ(throttled.completion.calls, 1);
   ASSERT_GT(registrations, 6);
   int refusedRequests = 0;
   // Refusing the first registration of one kind: the order of the
   // registrations of a run depends on how its transfers interleave, so
   // the sweep over their numbers alone may miss a kind.
   struct Kind {
      SkiffPollCallback callback;
      uint32_t kind;
   };
   const Kind kinds[] = {{SkiffDriveMulti, SKIFF_POLL_TIMER},
                         {SkiffDriveMulti, SKIFF_POLL_SOCKET},
                         {SkiffDeliverCompletions, SKIFF_POLL_TIMER},
                         {SkiffCheckInactivity, SKIFF_POLL_TIMER}};
   const int sweep = registrations + 2;
   for (int n = 1; n <= sweep + 4; n++) {
      const bool targeted = n > sweep;
      SCOPED_TRACE(targeted ? "refusing the first of kind " + std::to_string(n - sweep)
                            : "refusing registration " + std::to_string(n));
      if (targeted) {
         Refuser::only = kinds[n - sweep - 1].callback;
         Refuser::onlyKind = kinds[n - sweep - 1].kind;
      }
      Outcome o[2];
      RunRefusing(host, targeted ? 1 : n, o[0], o[1]);
      Refuser::refuseAt = 0; // a run may have made fewer registrations
      Refuser::only = nullptr;
      Refuser::onlyKind = 0;
      const std::string expected[2] = {patternBytes(kBodyW, 3), patternBytes(kBodyN, 4)};
      for (int i = 0; i < 2; i++) {
         if (!o[i].sent) {
            // Only a send whose start was refused says so itself.
            EXPECT_EQ(o[i].completion.calls, 0);
            refusedRequests++;
            continue;
         }
         EXPECT_EQ(o[i].completion.calls, 1);
         if (o[i].completion.errorCode == SKIFF_ERROR_HOST_REFUSED) {
            refusedRequests++;
         } else {
            EXPECT_EQ(o[i].completion.errorCode, SKIFF_ERROR_NONE);
            EXPECT_EQ(o[i].completion.content,
                      expected[i].substr(0, o[i].completion.content.size()));
            EXPECT_EQ(o[i].completion.responseCode, 200);
         }
      }
      // The library goes on: a later send works on the same host.
      SkiffRequest *later = NewGet(Server().url("/small.txt"));
      Completion c = RunOne(host, later);
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_EQ(c.content, "small");
      Skiff_FreeRequest(later);
      host.Shutdown(); // and leaves no registration behind
      EXPECT_TRUE(Skiff_InitEx(SkiffUv_Register, SkiffUv_Remove, 0xFFFFFFFFu));
   }
   // Some refusals ended a request, and every kind of registration was
   // refused at least once.
   EXPECT_GT(refusedRequests, 0);
   for (const char *kind :
        {"the driver timer", "to watch socket", "the completion of", "the inactivity check of"}) {
      EXPECT_TRUE(log.Contains(std::string("Skiff: The host refused ") + kind)) << kind;
   }
}

// A throttled transfer whose resume timer is refused would be held for
// ever: it ends with the refusal; the other transfer is whole.
TEST(RefusingHost, RefusedResumeTimerEndsOnlyTheThrottledRequest)
{
   LogCapture log;
   UvHost host;
   host.Shutdown();
   Refuser::count = 0;
   Refuser::refuseAt = 1;
   Refuser::only = SkiffResumeCallback;
   ASSERT_TRUE(Skiff_Init(Refuser::Register, SkiffUv_Remove));
   SkiffBandwidthGroup *group = Skiff_CreateBandwidthGroup(0, 8 << 20);
   SkiffRequest *throttled = NewGet(Server().url("/a.bin"));
   Skiff_AddRequestToBandwidthGroup(group, throttled);
   SkiffRequest *other = NewGet(Server().url("/w.bin"));
   Completion t, o;
   o.keepResponse = true;
   ASSERT_TRUE(Skiff_SendRequest(throttled, Complete, &t));
   ASSERT_TRUE(Skiff_SendRequest(other, Complete, &o));
   ASSERT_TRUE(host.RunUntil([&] { return t.calls > 0 && o.calls > 0; }));
   host.RunFor(30);
   Refuser::only = nullptr;
   EXPECT_EQ(t.calls, 1);
   EXPECT_EQ(t.errorCode, SKIFF_ERROR_HOST_REFUSED);
   EXPECT_TRUE(log.Contains("Skiff: The host refused the resume timer of"));
   EXPECT_EQ(o.calls, 1);
   EXPECT_EQ(o.errorCode, SKIFF_ERROR_NONE);
   std::string expected = patternBytes(kBodyW, 3);
   ASSERT_NE(o.response, nullptr);
   EXPECT_EQ(memcmp(o.response->content, expected.data(), expected.size()), 0);
   Skiff_FreeResponse(o.response);
   Skiff_FreeRequest(throttled);
   Skiff_FreeRequest(other);
   Skiff_DeleteBandwidthGroup(group);
}

// ---------------------------------------------------------------------
// The queue

struct Ordered {
   std::vector<std::string> *order;
   std::vector<std::string> *toSend;
   std::string name;
};

void SKIFF_CALL FreeThenSend(SkiffRequest *request, SkiffResponse *response, void *clientData)
{
   auto *o = static_cast<Ordered *>(clientData);
   EXPECT_EQ(response->errorCode, SKIFF_ERROR_NONE);
   Skiff_FreeResponse(response);
   o->order->push_back(o->name);
   Skiff_FreeRequest(request);
   if (!o->toSend->empty()) {
      std::string next = o->toSend->front();
      o->toSend->erase(o->toSend->begin());
      auto *n = new Ordered{o->order, o->toSend, next};
      EXPECT_TRUE(Skiff_SendRequest(NewGet(Server().url("/small.txt")), FreeThenSend, n));
   }
   delete o;
}

// With a cap of one, a send while a request waits goes behind it.
TEST(Queue, CapOfOneFreeThenSendKeepsFirstInFirstOut)
{
   UvHost host(1);
   std::vector<std::string> order;
   std::vector<std::string> toSend = {"C", "D", "E"};
   ASSERT_TRUE(Skiff_SendRequest(NewGet(Server().url("/small.txt")), FreeThenSend,
                                 new Ordered{&order, &toSend, "A"}));
   SkiffRequest *b = NewGet(Server().url("/small.txt"));
   ASSERT_TRUE(Skiff_SendRequest(b, FreeThenSend, new Ordered{&order, &toSend, "B"}));
   EXPECT_TRUE(b->links.queued);
   ASSERT_TRUE(host.RunUntil([&] { return order.size() == 5; }));
   EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

// ---------------------------------------------------------------------
// Skiff_AbortRequest: wherever the request stands, one completion with
// SKIFF_ERROR_ABORTED, or nothing at all for a request that has ended.

struct AbortingSource {
   std::string body = patternBytes(kUpload, 7);
   size_t position = 0;
   SkiffRequest *request = nullptr;
   bool aborted = false;
};

const SkiffSourceOps abortingOps = {
   [](void *p, void *buffer, size_t size, size_t nmemb) -> size_t {
      auto *s = static_cast<AbortingSource *>(p);
      size_t n = std::min(size * nmemb, s->body.size() - s->position);
      memcpy(buffer, s->body.data() + s->position, n);
      s->position += n;
      return n;
   },
   [](void *p) {
      auto *s = static_cast<AbortingSource *>(p);
      s->position = 0;
      if (s->request != nullptr) {
         s->aborted = Skiff_AbortRequest(s->request, "from the rewind at the start");
      }
      return true;
   },
   [](void *p) { return static_cast<AbortingSource *>(p)->body.size(); },
   nullptr,
};

TEST(AbortRequest, EndsTheRequestOnceWhereverItStands)
{
   UvHost host(2);
   LogCapture log;
   // Never sent, and NULL: nothing to end.
   SkiffRequest *idle = NewGet(Server().url("/small.txt"));
   EXPECT_FALSE(Skiff_AbortRequest(idle, nullptr));
   EXPECT_FALSE(Skiff_AbortRequest(nullptr, "only logged"));
   EXPECT_TRUE(log.Contains("Skiff: only logged\n")) << log.All();

   // Running (a slow body), queued behind the cap of two, and inside its
   // start (from its source's rewind).
   SkiffRequest *running = NewGet(Server().url("/slow/a.bin"));
   AbortingSource aborting;
   SkiffSource *source = Skiff_AllocSource(&abortingOps, &aborting);
   SkiffRequest *starting = Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT,
                                                  0, nullptr, nullptr, source, nullptr, nullptr);
   aborting.request = starting;
   SkiffRequest *queued = NewGet(Server().url("/small.txt"));
   Completion cr, cs, cq;
   ASSERT_TRUE(Skiff_SendRequest(running, Complete, &cr));
   ASSERT_TRUE(Skiff_SendRequest(starting, Complete, &cs));
   EXPECT_TRUE(aborting.aborted);
   ASSERT_TRUE(Skiff_SendRequest(queued, Complete, &cq));
   EXPECT_TRUE(queued->links.queued);
   EXPECT_TRUE(Skiff_AbortRequest(queued, "queued"));
   EXPECT_FALSE(queued->links.queued);
   ASSERT_TRUE(host.RunUntil([&] { return running->state == SKIFF_STATE_RECEIVING; }));
   EXPECT_TRUE(Skiff_AbortRequest(running, "running"));
   EXPECT_FALSE(Skiff_AbortRequest(running, nullptr)) << "ended already";
   ASSERT_TRUE(host.RunUntil([&] { return cr.calls + cs.calls + cq.calls == 3; }));
   host.RunFor(50); // a second completion would come now
   for (const Completion *c : {&cr, &cs, &cq}) {
      EXPECT_EQ(c->calls, 1);
      EXPECT_EQ(c->errorCode, SKIFF_ERROR_ABORTED);
   }
   EXPECT_TRUE(log.Contains("aborted: running")) << log.All();
   // Finished: its result stands.
   EXPECT_FALSE(Skiff_AbortRequest(running, nullptr));
   for (SkiffRequest *r : {idle, running, starting, queued}) {
      Skiff_FreeRequest(r);
   }
   Skiff_FreeSource(source);
}

// ---------------------------------------------------------------------
// Pauses between a send and the first driver pass

struct Counted {
   int calls = 0;
};

bool SKIFF_CALL CountCall(SkiffRequest *, uint32_t, const void *, uint64_t, uint64_t, uint64_t,
                          void *clientData)
{
   static_cast<Counted *>(static_cast<Completion *>(clientData)->user)->calls++;
   return true;
}

TEST(PauseAfterSend, HoldsUntilResumedOnEitherSide)
{
   UvHost host;
   for (bool sendSide : {false, true}) {
      SCOPED_TRACE(sendSide ? "send side" : "receive side");
      std::string body = patternBytes(kUpload, 6);
      SkiffSource *source = Skiff_AllocMemorySource(body.data(), body.size(), nullptr);
      SkiffRequest *r = sendSide
                           ? Skiff_CreateRequestEx(Server().url("/sink").c_str(), SKIFF_METHOD_PUT,
                                                   0, nullptr, nullptr, source, nullptr, nullptr)
                           : NewGet(Server().url("/a.bin"));
      Counted counted;
      Completion c;
      c.user = &counted;
      c.keepResponse = true;
      ASSERT_TRUE(Skiff_SendRequestEx(r, 0, sendSide ? CountCall : nullptr,
                                      sendSide ? nullptr : CountCall, Complete, &c));
      EXPECT_TRUE(sendSide ? Skiff_PauseSendRequest(r, true) : Skiff_PauseRecvRequest(r, true));
      bool recv = false, send = false;
      Skiff_IsPaused(r, &recv, &send);
      EXPECT_EQ(recv, !sendSide);
      EXPECT_EQ(send, sendSide);
      host.RunFor(300);
      EXPECT_EQ(counted.calls, 0) << "data moved while paused";
      EXPECT_EQ(c.calls, 0);
      EXPECT_TRUE(sendSide ? Skiff_PauseSendRequest(r, false) : Skiff_PauseRecvRequest(r, false));
      ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
      EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
      EXPECT_GT(counted.calls, 0);
      if (sendSide) {
         EXPECT_EQ(c.content, "ok\n");
      } else {
         std::string expected = patternBytes(kBodyA, 1);
         ASSERT_NE(c.response, nullptr);
         EXPECT_EQ(memcmp(c.response->content, expected.data(), expected.size()), 0);
      }
      Skiff_FreeResponse(c.response);
      Skiff_FreeRequest(r);
      Skiff_FreeSource(source);
   }

   // Paused and resumed before the first pass: nothing is held.
   SkiffRequest *r = NewGet(Server().url("/w.bin"));
   Completion c;
   ASSERT_TRUE(Skiff_SendRequest(r, Complete, &c));
   EXPECT_TRUE(Skiff_PauseRecvRequest(r, true));
   EXPECT_TRUE(Skiff_PauseRecvRequest(r, false));
   bool recv = true;
   Skiff_IsPaused(r, &recv, nullptr);
   EXPECT_FALSE(recv);
   ASSERT_TRUE(host.RunUntil([&] { return c.calls > 0; }));
   EXPECT_EQ(c.errorCode, SKIFF_ERROR_NONE);
   Skiff_FreeRequest(r);
}

} // namespace
