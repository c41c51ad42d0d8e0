// Collects the library's log lines for assertions.
#ifndef SKIFF_TESTS_LOG_CAPTURE_H
#define SKIFF_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "skiff.h"

namespace skiff_test {

// Collects lines for as long as it lives; the destructor sets no procedure at all instead of
// restoring an earlier one.
class LogCapture {
public:
   LogCapture() { Skiff_SetLogProc(&LogCapture::Proc, this); }
   ~LogCapture() { Skiff_SetLogProc(nullptr, nullptr); }
   // The library is handed this object's address, so a copy would receive no lines.
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   // Filled in step by Proc: levels[i] belongs to lines[i].
   std::vector<std::string> lines;
   std::vector<int> levels;

   bool Contains(const std::string &needle) const
   {
      for (const auto &line : lines) {
         if (line.find(needle) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   size_t Count(const std::string &needle) const
   {
      size_t n = 0;
      for (const auto &line : lines) {
         // Adds 0 or 1 per line, so a line holding the needle twice counts once.
         n += line.find(needle) != std::string::npos;
      }
      return n;
   }
   std::string All() const
   {
      std::string all;
      for (const auto &line : lines) {
         all += line;
      }
      return all;
   }
   void Clear()
   {
      lines.clear();
      levels.clear();
   }

private:
   static void SKIFF_CALL Proc(int level, const char *message, void *clientData)
   {
      auto *self = static_cast<LogCapture *>(clientData);
      // Stores a copy of the text, so message need not outlive the call.
      self->lines.emplace_back(message);
      self->levels.push_back(level);
   }
};

} // namespace skiff_test

#endif
