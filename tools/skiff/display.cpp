/*
 * Turns byte counts, rates and times into short text and draws it on standard error, as lines that
 * stay and a block of live rows redrawn in place. formatProgressLine builds one row from the
 * formatters, and render writes the rows and keeps their number in drawn_. Methods that print a
 * lasting line call clear first, which uses that number to go back up and erase the block, so the
 * next render starts below the new text. This works only while each row fills a single terminal
 * line.
 */
#include "display.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace skiff_cli {

std::string printable(const std::string &text, bool keepNewlines)
{
   std::string out;
   out.reserve(text.size());
   // As unsigned char, bytes from 0x80 up (UTF-8 text) pass unchanged; negative char values would
   // fall below 0x20 and be escaped.
   for (unsigned char c : text) {
      if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7f) {
         char escaped[8];
         snprintf(escaped, sizeof escaped, "\\x%02x", c);
         out += escaped;
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

std::string formatBytes(uint64_t bytes)
{
   static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
   char text[32];
   if (bytes < 1024) {
      snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
      return text;
   }
   double value = static_cast<double>(bytes) / 1024.0;
   size_t unit = 0;
   // Stops at the last unit, so larger counts stay in TiB. 1536 bytes give "1.50 KiB", 20971520
   // give "20.0 MiB".
   while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
      value /= 1024.0;
      unit++;
   }
   snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, units[unit]);
   return text;
}

std::string formatRate(double bytesPerSecond)
{
   // The negated test also catches NaN, which must not reach the integer cast below.
   if (!(bytesPerSecond > 0)) return "0 B/s";
   return formatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

std::string formatDuration(double seconds)
{
   char text[32];
   if (!(seconds >= 0)) seconds = 0;
   if (seconds < 1) {
      snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
      return text;
   }
   if (seconds < 60) {
      snprintf(text, sizeof text, "%.1f s", seconds);
      return text;
   }
   // Rounding comes before the split into fields, so 119.6 seconds read "2:00" and not "1:60".
   unsigned long total = static_cast<unsigned long>(seconds + 0.5);
   if (total < 3600) {
      snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
   } else {
      snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
   }
   return text;
}

std::string formatEta(double seconds)
{
   char text[32];
   // NaN, negative values and anything from 36 million seconds (10000 hours) up become "0:00",
   // which keeps the cast in range.
   unsigned long total =
      seconds > 0 && seconds < 3.6e7 ? static_cast<unsigned long>(seconds + 0.5) : 0;
   if (total < 3600) {
      snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
   } else {
      snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
   }
   return text;
}

void RateMeter::sample(double now, uint64_t bytes)
{
   // A falling count means the counting began again; with older samples kept, the unsigned
   // subtraction in rate() would wrap.
   if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
   // The front sample goes only once the next one is 3 seconds old. With one sample a second, the
   // sample at 4 drops the one at 0, leaving a span of 3.
   samples_.emplace_back(now, bytes);
   while (samples_.size() > 2 && now - samples_[1].first >= 3.0) samples_.pop_front();
}

double RateMeter::rate() const
{
   if (samples_.size() < 2) return 0;
   double span = samples_.back().first - samples_.front().first;
   if (span < 0.05) return 0;
   return static_cast<double>(samples_.back().second - samples_.front().second) / span;
}

std::string formatProgressLine(const ProgressLine &line, size_t width)
{
   std::string amount = formatBytes(line.bytes);
   std::string percent;
   std::string eta;
   if (line.total >= 0) {
      amount += " / " + formatBytes(static_cast<uint64_t>(line.total));
      // An empty body counts as complete, which also avoids dividing by zero.
      double fraction = line.total > 0 ? static_cast<double>(line.bytes) / line.total : 1.0;
      char text[16];
      // Rounded down, so 99.9% shows as 99% and 100% appears only when every byte is counted.
      snprintf(text, sizeof text, "%3d%%", static_cast<int>(std::floor(fraction * 100)));
      percent = text;
      if (line.rate > 0 && static_cast<uint64_t>(line.total) > line.bytes) {
         eta = "ETA " + formatEta(static_cast<double>(line.total - line.bytes) / line.rate);
      }
   }
   char tail[160];
   snprintf(tail, sizeof tail, " %s%-24s %4s %12s  %s%s", line.upload ? "up " : "", amount.c_str(),
            percent.c_str(), formatRate(line.rate).c_str(), eta.c_str(), line.extra.c_str());
   std::string rest = tail;
   while (!rest.empty() && rest.back() == ' ') rest.pop_back();
   // Fixed columns: the label gets what the numbers leave, 12 to 28.
   size_t labelWidth = width > 74 ? width - 62 : 12;
   // A width of 80 gives the label 18 columns; from 90 on it stays at 28.
   if (labelWidth > 28) labelWidth = 28;
   std::string label = printable(line.label);
   if (label.size() > labelWidth) label = label.substr(0, labelWidth - 3) + "...";
   label.resize(labelWidth, ' ');
   std::string text = label + rest;
   // Ends one column short of the edge so that the row cannot wrap, which would make drawn_ too
   // small.
   if (text.size() >= width) text.resize(width - 1);
   return text;
}

Display::Display(Mode mode) : mode_(mode) {}

size_t Display::width() const
{
   struct winsize size {};
   if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
   return 80;
}

void Display::write(const std::string &text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return; // nothing sensible to do when standard error fails
      done += static_cast<size_t>(n);
   }
}

void Display::clear()
{
   if (drawn_ == 0) return;
   // Up drawn_ rows, to the first column, then erase to the end of the screen.
   write("\x1b[" + std::to_string(drawn_) + "A\r\x1b[J");
   drawn_ = 0;
}

void Display::event(const std::string &line)
{
   if (mode_ == Mode::Quiet || mode_ == Mode::Silent) return;
   clear();
   write(printable(line) + "\n");
}

void Display::failure(const std::string &line)
{
   if (mode_ == Mode::Silent) return;
   clear();
   write(printable(line) + "\n");
}

void Display::message(const std::string &text)
{
   if (mode_ == Mode::Silent) return;
   clear();
   std::string shown = printable(text, true);
   write(shown.empty() || shown.back() == '\n' ? shown : shown + "\n");
}

void Display::render(const std::vector<std::string> &lines)
{
   if (mode_ != Mode::Live) return;
   std::string out;
   if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A\r";
   for (const std::string &line : lines) out += "\x1b[2K" + line + "\n";
   // A shrinking block blanks its leftover rows and steps back over them: from 5 rows to 3, it
   // blanks 2 and moves up 2, leaving the cursor right below the third.
   if (lines.size() < drawn_) {
      size_t extra = drawn_ - lines.size();
      for (size_t i = 0; i < extra; i++) out += "\x1b[2K\n";
      out += "\x1b[" + std::to_string(extra) + "A";
   }
   drawn_ = lines.size();
   write(out);
}

} // namespace skiff_cli
