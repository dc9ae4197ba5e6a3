// Line output to the platform log. Every line goes to one sink: by default
// standard error, each line prefixed with the local date and time, the
// process name and the process and thread numbers:
//   "2026-12-12 10:00:00.123 tovaran[4711:4713] line"
// Tests install their own sink to capture lines.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes one line (a trailing line end is not needed).
void log(std::string_view line);

// printf-style convenience: formats and writes one line.
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logFormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Replaces where lines go. The sink gets each line as written, without the
// prefix; calls are serialised, so the sink needs no lock of its own, and once
// setLogSink returns the previous sink is not called any more. nullptr restores
// the default (standard error with the prefix).
void setLogSink(std::function<void(std::string_view line)> sink);

// The line as the default sink writes it (prefix included, no line end), with
// the time taken from the replaceable clock.
std::string formatLogLine(std::string_view line);

}  // namespace platform
