// What skiff prints on standard error: live progress lines on a terminal,
// one line per event otherwise, nothing but failures when quiet.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace skiff_cli {

// text with control characters (those of a file name or a URL) shown as
// \xNN, so that they cannot move the cursor or end a line; keepNewlines
// leaves line ends of a multi-line text alone.
std::string printable(const std::string &text, bool keepNewlines = false);

// "512 B", "1.5 KiB", "20.0 MiB", "1.25 GiB".
std::string formatBytes(uint64_t bytes);
// formatBytes + "/s".
std::string formatRate(double bytesPerSecond);
// "420 ms", "12.3 s", "2:05", "1:02:03".
std::string formatDuration(double seconds);
// "0:07", "12:40", "1:02:03".
std::string formatEta(double seconds);

// The rate of a growing byte count over the last few seconds.
class RateMeter {
public:
   void sample(double now, uint64_t bytes);
   double rate() const; // bytes per second, 0 until two samples span time
   void reset() { samples_.clear(); }

private:
   std::deque<std::pair<double, uint64_t>> samples_;
};

// One live line: what a running transfer has done so far.
struct ProgressLine {
   std::string label;
   bool upload = false;
   uint64_t bytes = 0;
   int64_t total = -1; // -1 when the size is unknown
   double rate = 0;
   std::string extra; // printed last
};

// The progress line text, fitted into width columns.
std::string formatProgressLine(const ProgressLine &line, size_t width);

class Display {
public:
   // Silent: nothing at all (-s without -S).
   enum class Mode { Live, Plain, Quiet, Silent };

   explicit Display(Mode mode);
   Mode mode() const { return mode_; }

   // A line that stays: printed above the live block, or as a plain line.
   // Nothing in quiet mode.
   void event(const std::string &line);
   // As event, also in quiet mode.
   void failure(const std::string &line);
   // A library message (ends in a newline), printed above the live block.
   void message(const std::string &text);
   // Replaces the live block with these lines (live mode only).
   void render(const std::vector<std::string> &lines);
   // Removes the live block; the cursor ends where it began.
   void clear();

   // Columns of the terminal on standard error (80 when unknown).
   size_t width() const;

private:
   void write(const std::string &text);

   Mode mode_;
   size_t drawn_ = 0; // lines of the live block now on screen
};

} // namespace skiff_cli
