/*
 * Serves a regular file as a request body through a table of callbacks. openFileSource fixes the
 * length and passes a FileBody to the library as the callbacks' data. Reads advance its offset, a
 * rewind sets it back to zero, and destroying it closes the descriptor.
 */
#include "file_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace skiff_cli {

namespace {

// offset never passes size, so the remaining count in readFile cannot wrap.
struct FileBody {
   int fd = -1;
   uint64_t size = 0;
   uint64_t offset = 0;
};

size_t SKIFF_CALL readFile(void *data, void *buffer, size_t size, size_t nmemb)
{
   FileBody *body = static_cast<FileBody *>(data);
   if (size != 0 && nmemb > SIZE_MAX / size) return static_cast<size_t>(-1);
   uint64_t wanted = static_cast<uint64_t>(size) * nmemb;
   uint64_t left = body->size - body->offset;
   if (wanted > left) wanted = left;
   size_t done = 0;
   while (done < wanted) {
      // pread takes an explicit position, so a rewind only has to reset offset and needs no seek.
      ssize_t n = pread(body->fd, static_cast<char *>(buffer) + done, wanted - done,
                        static_cast<off_t>(body->offset + done));
      if (n < 0 && errno == EINTR) continue;
      // An error, or a file shorter than its announced length: stop the
      // transfer rather than send a body that does not match its length.
      if (n <= 0) return static_cast<size_t>(-1);
      done += static_cast<size_t>(n);
   }
   // Advanced only after the whole request is read, so a failed read leaves the position alone. At
   // the end nothing is left and the result is 0.
   body->offset += done;
   return done;
}

bool SKIFF_CALL rewindFile(void *data)
{
   static_cast<FileBody *>(data)->offset = 0;
   return true;
}

size_t SKIFF_CALL fileLength(void *data)
{
   return static_cast<size_t>(static_cast<FileBody *>(data)->size);
}

void SKIFF_CALL destroyFile(void *data)
{
   FileBody *body = static_cast<FileBody *>(data);
   close(body->fd);
   delete body;
}

const SkiffSourceOps kFileOps = {readFile, rewindFile, fileLength, destroyFile};

} // namespace

SkiffSource *openFileSource(const std::string &path, std::string *error)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      return nullptr;
   }
   struct stat st;
   // Checked on the open descriptor rather than the path, so the file examined is the one that
   // gets read.
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + " is not a regular file";
      close(fd);
      return nullptr;
   }
   FileBody *body = new FileBody;
   body->fd = fd;
   body->size = static_cast<uint64_t>(st.st_size);
   SkiffSource *source = Skiff_AllocSource(&kFileOps, body);
   if (source == nullptr) {
      // No source has taken over the body, so it is released here along with its descriptor.
      destroyFile(body);
      *error = "cannot make a body source for " + path;
   }
   return source;
}

uint64_t fileSourcePosition(const SkiffSource *source)
{
   // The address of kFileOps identifies sources made here; the cast below is valid only for those.
   if (source == nullptr || source->ops != &kFileOps) return 0;
   return static_cast<const FileBody *>(source->privateData)->offset;
}

} // namespace skiff_cli
