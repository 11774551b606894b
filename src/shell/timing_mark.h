#pragma once

// Logs "  %s: %5.3fs" with the text and the seconds on the start-up timer.
void LogTimingMark(const char* text);
