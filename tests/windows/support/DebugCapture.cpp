/*
 * Keeps one shared list of debug lines that exists only while a DebugCapture object lives. A
 * process-wide exception handler turns each debug print into a DebugLine and appends it, on
 * whichever thread printed. The constructor creates the list, the destructor deletes it, and one
 * mutex guards both against the handler and the readers. The handler itself stays registered
 * between captures.
 */
#include "support/DebugCapture.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>

#include "support/WinText.h"

#ifndef DBG_PRINTEXCEPTION_WIDE_C
#define DBG_PRINTEXCEPTION_WIDE_C ((DWORD)0x4001000AL)
#endif

namespace wintest {

namespace {

std::mutex g_lock;
std::vector<DebugLine>* g_lines = nullptr;  // guarded by g_lock
PVOID g_handler = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    const DWORD code = record->ExceptionCode;
    // Other exceptions, real faults included, go on to the next handler untouched.
    if ((code != DBG_PRINTEXCEPTION_C && code != DBG_PRINTEXCEPTION_WIDE_C) || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // Parameter 0: length with the terminator; parameter 1: the text.
    const std::size_t length = static_cast<std::size_t>(record->ExceptionInformation[0]);
    DebugLine line;
    line.wide = code == DBG_PRINTEXCEPTION_WIDE_C;
    if (line.wide) {
        const wchar_t* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
        // The length counts the terminator, so "abc" arrives as 4 and 3 units are stored.
        if (text != nullptr && length > 0) line.wideText.assign(text, wcsnlen(text, length));
    } else {
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        if (text != nullptr && length > 0) line.narrow.assign(text, strnlen(text, length));
    }
    std::lock_guard<std::mutex> hold(g_lock);
    // With no capture alive, the exception goes on as if this handler were not installed.
    if (g_lines == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    g_lines->push_back(std::move(line));
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

std::wstring DebugLine::AsWide() const { return wide ? wideText : Utf8ToWide(narrow); }

DebugCapture::DebugCapture() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_lines != nullptr) throw std::logic_error("one DebugCapture at a time");
    g_lines = new std::vector<DebugLine>();
    // The 1 puts the handler ahead of those already registered; later captures reuse it.
    if (g_handler == nullptr) g_handler = AddVectoredExceptionHandler(1, OnException);
}

DebugCapture::~DebugCapture() {
    std::lock_guard<std::mutex> hold(g_lock);
    delete g_lines;
    g_lines = nullptr;
}

std::vector<DebugLine> DebugCapture::Lines() const {
    std::lock_guard<std::mutex> hold(g_lock);
    return *g_lines;
}

std::vector<std::wstring> DebugCapture::Texts() const {
    std::vector<std::wstring> texts;
    // Lines() returns a copy, so the conversion runs without holding the lock.
    for (const DebugLine& line : Lines()) texts.push_back(line.AsWide());
    return texts;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines->clear();
}

}  // namespace wintest
