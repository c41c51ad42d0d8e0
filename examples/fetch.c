/*
 * fetch.c - the smallest Skiff program: GET each URL on the command line
 * at once on a libuv loop and print status, size and result.
 *
 *     fetch http://127.0.0.1:8080/ http://127.0.0.1:8080/missing
 */
#include <stdio.h>

#include <skiff.h>
#include <skiff_uv.h>

static int pending = 0;
static int failures = 0;

static void SKIFF_CALL on_sent(SkiffRequest *request, SkiffResponse *response, void *url)
{
   printf("%s: %s, HTTP %d, %llu bytes\n", (const char *)url,
          response->errorCode == SKIFF_ERROR_NONE ? "ok" : "failed",
          (int)response->responseCode, (unsigned long long)response->contentSize);
   if (response->errorCode != SKIFF_ERROR_NONE || response->responseCode / 100 != 2) {
      failures++;
   }
   Skiff_FreeResponse(response); /* the response is ours */
   Skiff_FreeRequest(request);   /* and so is the request */
   pending--;
}

int main(int argc, char **argv)
{
   uv_loop_t *loop = uv_default_loop();
   SkiffUv_Attach(loop);
   if (!Skiff_Init(SkiffUv_Register, SkiffUv_Remove)) {
      fprintf(stderr, "fetch: cannot initialise the library\n");
      return 2;
   }
   for (int i = 1; i < argc; i++) {
      SkiffRequest *request = Skiff_CreateRequest(argv[i], SKIFF_METHOD_GET, NULL, NULL, "");
      if (request != NULL && Skiff_SendRequest(request, on_sent, argv[i])) {
         pending++;
      } else {
         Skiff_FreeRequest(request);
         failures++;
      }
   }
   uv_run(loop, UV_RUN_DEFAULT); /* returns once nothing is registered */
   Skiff_Shutdown();
   SkiffUv_Detach();
   return failures == 0 && pending == 0 ? 0 : 1;
}
