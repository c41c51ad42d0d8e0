/*
 * fetch_event.c - GET each URL on the command line at once on a libevent 2
 * event_base and print status, size and result.
 *
 *     fetch_event http://127.0.0.1:8080/ http://127.0.0.1:8080/missing
 */
#include <stdio.h>

#include <skiff.h>
#include <skiff_event.h>

static int failures = 0;

static void SKIFF_CALL on_sent(SkiffRequest *request, SkiffResponse *response, void *url)
{
   printf("%s: %s, HTTP %d, %llu bytes\n", (const char *)url,
          response->errorCode == SKIFF_ERROR_NONE ? "ok" : "failed",
          (int)response->responseCode, (unsigned long long)response->contentSize);
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode / 100 != 2) {
      failures++;
   }
   Skiff_FreeResponse(response);
   Skiff_FreeRequest(request);
}

int main(int argc, char **argv)
{
   struct event_base *base = event_base_new();
   if (base == NULL || !SkiffEvent_Attach(base) ||
       !Skiff_Init(SkiffEvent_Register, SkiffEvent_Remove)) {
      fprintf(stderr, "fetch_event: cannot initialise\n");
      return 2;
   }
   for (int i = 1; i < argc; i++) {
      SkiffRequest *request = Skiff_CreateRequest(argv[i], SKIFF_METHOD_GET, NULL, NULL, "");
      if (request == NULL || !Skiff_SendRequest(request, on_sent, argv[i])) {
         Skiff_FreeRequest(request);
         failures++;
      }
   }
   event_base_dispatch(base); /* returns once the library holds nothing */
   Skiff_Shutdown();
   SkiffEvent_Detach();
   event_base_free(base);
   return failures == 0 ? 0 : 1;
}
