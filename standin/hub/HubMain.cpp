// The stand-in Hub: a small program that plays the companion Hub for tests
// and the demo. It owns the top-level window of class "DockhandClass",
// answers WM_COPYDATA with a chosen value, closes on WM_CLOSE, and records
// what happens to it, one JSON object per line:
//
//   {"event":"start","pid":..,"argv":[..],"cwd":"..","window":"..","product":{..}}
//   {"event":"message","number":74,"wParam":0,"dwData":5,"cbData":N,
//    "data":"<cbData bytes in hex>","text":"<the UTF-16 text up to its terminator, as UTF-8>",
//    "answer":1,"product":{..}}
//   {"event":"stop","reason":"closed|idle|signal|failed"}
//
// "product" is {"sid":..,"name":..} when the text or command line reads
// "/P <sid> <name words...>". Each record is written before the sender gets
// its answer, so a sender finds its message recorded as soon as its
// SendMessage returns.
//
// Options (each also taken from the environment, for a Hub that is started
// by the module, whose command line is the product's):
//   --answer N        NIMBO_HUB_ANSWER        WM_COPYDATA answer (default 1)
//   --record PATH     NIMBO_HUB_RECORD        where the records go (default: none)
//   --ready PATH      NIMBO_HUB_READY         once the window exists, "ready <pid>\n"
//                                             is appended there (a file, or a named
//                                             pipe whose reader is open)
//   --idle-seconds N  NIMBO_HUB_IDLE_SECONDS  exit after N seconds without a message
//                                             or look-up (default 60)
//   --class NAME      NIMBO_HUB_CLASS         window class (default DockhandClass)
// Options come first; the first argument that is not an option ends them and
// it and everything after it are the Hub's own command line ("/P SID NAME").
//
// Exit status: 0 after a stop, 2 for a bad option, 3 when the window cannot
// be made (for example, another Hub's window exists).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HubWindow.h"
#include "platform/utf.h"

namespace {

struct Options {
    std::int64_t answer = 1;
    std::string record;
    std::string ready;
    int idleSeconds = 60;
    std::string className = "DockhandClass";
};

bool ParseInteger(const std::string& text, long long low, long long high, long long* out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

std::string JsonString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

// UTF-16LE bytes up to the first terminator, as UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string TextOf(const std::vector<unsigned char>& bytes) {
    WString units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const WCHAR unit = static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    return platform::Utf16ToUtf8(units.data(), units.size());
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// ,"product":{"sid":..,"name":..} when the words read "/P SID NAME...".
std::string ProductField(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[0] != "/P") {
        return std::string();
    }
    std::string name;
    for (std::size_t i = 2; i < words.size(); ++i) {
        name += (i > 2 ? " " : "") + words[i];
    }
    return ",\"product\":{\"sid\":" + JsonString(words[1]) + ",\"name\":" + JsonString(name) + "}";
}

void Record(const Options& options, const std::string& json) {
    if (options.record.empty()) {
        return;
    }
    if (!hub::AppendText(options.record, json + "\n")) {
        std::fprintf(stderr, "DockhandHub: cannot write %s\n", options.record.c_str());
    }
}

const char* ReasonName(hub::StopReason reason) {
    switch (reason) {
        case hub::StopReason::Closed:
            return "closed";
        case hub::StopReason::Idle:
            return "idle";
        case hub::StopReason::Signal:
            return "signal";
        case hub::StopReason::Failed:
            break;
    }
    return "failed";
}

int Usage(const std::string& problem) {
    std::fprintf(stderr,
                 "DockhandHub: %s\n"
                 "usage: DockhandHub [--answer N] [--record PATH] [--ready PATH] [--idle-seconds N] "
                 "[--class NAME] [/P SID NAME...]\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = hub::CommandLineArguments(argc, argv);
    Options options;
    std::string text;
    long long number = 0;
    if (!(text = hub::EnvironmentValue("NIMBO_HUB_ANSWER")).empty()) {
        if (!ParseInteger(text, INT64_MIN, INT64_MAX, &number)) {
            return Usage("bad NIMBO_HUB_ANSWER " + text);
        }
        options.answer = number;
    }
    if (!(text = hub::EnvironmentValue("NIMBO_HUB_IDLE_SECONDS")).empty()) {
        if (!ParseInteger(text, 1, 86400, &number)) {
            return Usage("bad NIMBO_HUB_IDLE_SECONDS " + text);
        }
        options.idleSeconds = static_cast<int>(number);
    }
    options.record = hub::EnvironmentValue("NIMBO_HUB_RECORD");
    options.ready = hub::EnvironmentValue("NIMBO_HUB_READY");
    if (!(text = hub::EnvironmentValue("NIMBO_HUB_CLASS")).empty()) {
        options.className = text;
    }

    std::size_t at = 1;
    for (; at < arguments.size() && arguments[at].compare(0, 2, "--") == 0; ++at) {
        const std::string& option = arguments[at];
        if (option == "--help") {
            Usage("the stand-in Hub");
            return 0;
        }
        if (at + 1 >= arguments.size()) {
            return Usage("missing value after " + option);
        }
        const std::string& value = arguments[++at];
        if (option == "--answer") {
            if (!ParseInteger(value, INT64_MIN, INT64_MAX, &number)) {
                return Usage("bad --answer " + value);
            }
            options.answer = number;
        } else if (option == "--idle-seconds") {
            if (!ParseInteger(value, 1, 86400, &number)) {
                return Usage("bad --idle-seconds " + value);
            }
            options.idleSeconds = static_cast<int>(number);
        } else if (option == "--record") {
            options.record = value;
        } else if (option == "--ready") {
            options.ready = value;
        } else if (option == "--class") {
            options.className = value;
        } else {
            return Usage("unknown option " + option);
        }
    }
    const std::vector<std::string> ownCommandLine(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                                                  arguments.end());

    std::string error;
    std::unique_ptr<hub::Window> window = hub::CreateTopLevelWindow(options.className, &error);
    if (!window) {
        std::fprintf(stderr, "DockhandHub: %s\n", error.c_str());
        return 3;
    }

    std::string argvJson = "[";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        argvJson += (i > 0 ? "," : "") + JsonString(arguments[i]);
    }
    argvJson += "]";
    Record(options, "{\"event\":\"start\",\"pid\":" + std::to_string(hub::ProcessId()) + ",\"argv\":" + argvJson +
                        ",\"cwd\":" + JsonString(hub::WorkingDirectory()) +
                        ",\"window\":" + JsonString(window->Address()) + ProductField(ownCommandLine) + "}");
    if (!options.ready.empty() &&
        !hub::AppendText(options.ready, "ready " + std::to_string(hub::ProcessId()) + "\n")) {
        std::fprintf(stderr, "DockhandHub: nobody waits at %s\n", options.ready.c_str());
    }

    const hub::StopReason reason = window->Run(
        [&options](const hub::Message& message) {
            hub::Reply reply;
            if (message.number == hub::kWmCopyData) {
                reply.answer = options.answer;
            } else if (message.number == hub::kWmClose) {
                reply.close = true;
            }
            const std::string shown = TextOf(message.data);
            Record(options, "{\"event\":\"message\",\"number\":" + std::to_string(message.number) +
                                ",\"wParam\":" + std::to_string(message.wParam) +
                                ",\"dwData\":" + std::to_string(message.dwData) +
                                ",\"cbData\":" + std::to_string(message.data.size()) + ",\"data\":\"" +
                                Hex(message.data) + "\",\"text\":" + JsonString(shown) +
                                ",\"answer\":" + std::to_string(reply.answer) + ProductField(Words(shown)) + "}");
            return reply;
        },
        options.idleSeconds);
    window.reset();
    Record(options, std::string("{\"event\":\"stop\",\"reason\":\"") + ReasonName(reason) + "\"}");
    return reason == hub::StopReason::Failed ? 1 : 0;
}
