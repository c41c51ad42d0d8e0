/*
 * transfer.h - the data path of a running transfer: the libcurl callbacks
 * (headers, received data, the body upload, tracing), the stored response
 * header lines, body sources and the inactivity check.
 */
#ifndef SKIFF_TRANSFER_TRANSFER_H
#define SKIFF_TRANSFER_TRANSFER_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "skiff.h"
#include "util/util.h"

struct SkiffTransferStats;

struct SkiffHeaderBlock {
   SkiffHeaderBlock *next;
   uint32_t lines;  // NUL-terminated lines in text
   size_t used;     // bytes of text in use
   size_t capacity; // bytes of text
   char *Text() { return reinterpret_cast<char *>(this + 1); }
};
void SkiffFreeResponseHeaders(SkiffRequest *request);

// Data path.
// The transfer shows life at the clock value of the update just made to
// one of its rate measurements (the clock is read once per data callback);
// if that update found no time, the clock is asked again.
void SkiffNoteActivity(SkiffRequest *request, const SkiffTransferStats &updated);
// The time since the previous progress report in either direction, for a
// report of the update just made; the next one counts from here.
uint64_t SkiffTakeProgressElapsed(SkiffRequest *request, const SkiffTransferStats &updated);
// Calls of the library into libcurl that may run data callbacks (driver
// passes, pause state handed over): the receive budget of
// SKIFF_RECV_TURN_BUDGET bytes is counted per call.
extern uint64_t skiffCurlEntries;
inline void SkiffNoteCurlEntry(void)
{
   ++skiffCurlEntries;
}
// The request whose held data libcurl hands over now, all of it (see
// receive.cpp), or NULL.
void SkiffSetHandingOver(SkiffRequest *request);
// HTTP/2 with libcurl versions that can leave the last frames of a stream
// unread (h2_redrive.cpp): each call into libcurl that hands a transfer
// body data wakes the transfer once more from the next turn of the host
// loop; and the withdrawal of a pending wake-up.
bool SkiffLibcurlStrandsH2Input(void);
bool SkiffIsHttp2Transfer(SkiffRequest *request);
void SkiffNoteH2Receive(SkiffRequest *request);
void SkiffRemoveH2Redrive(SkiffRequest *request);
// The largest body the request accepts (after decoding), with the defaults
// applied; SKIFF_BODY_SIZE_UNLIMITED for none.
uint64_t SkiffBodyLimit(const SkiffRequest *request);
// True, with the request's localError set, when the transfer has passed
// its total limit: the data callback that asks ends it.
bool SkiffPastTotalLimit(SkiffRequest *request);
// The same for the inactivity limit of the request's state, for the header
// callback (header lines are no sign of life).
bool SkiffPastInactivityLimit(SkiffRequest *request);
size_t SkiffHeaderCallback(char *buffer, size_t size, size_t nmemb, void *userdata);
size_t SkiffWriteCallback(char *data, size_t size, size_t nmemb, void *userdata);
size_t SkiffReadCallback(char *buffer, size_t size, size_t nmemb, void *userdata);
curlioerr SkiffIoctlCallback(CURL *handle, int command, void *userdata);
int SkiffUploadProgressCallback(void *clientp, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);
int SkiffDebugCallback(CURL *handle, curl_infotype type, char *data, size_t size, void *userdata);
void SKIFF_CALL SkiffCheckInactivity(void *clientData);
// Masks credentials in outgoing and incoming header text and in URLs.
char *SkiffTraceMaskHeaders(const char *text, curl_infotype type);
char *SkiffTraceMaskUrl(const char *url);
#define SKIFF_TRACE_MASK "********"
// A header name the caller marked secret (Skiff_AddTraceSecretHeader).
bool SkiffIsCallerSecretHeader(const char *name, size_t length);
// A trace line of the library's own, through the same masking.
void SkiffTraceLog(const char *format, ...) SKIFF_PRINTF(1, 2);

// Sources.
size_t SkiffSourceGetLength(SkiffSource *source);

#endif /* SKIFF_TRANSFER_TRANSFER_H */
