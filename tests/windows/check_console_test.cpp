// Whether the checker waits for Enter before it closes: only on a console of its own, as when a file is dropped on
// it in Explorer. The real kestravel-check.exe is started in each arrangement a driver starts it in, with its input
// and output on pipes; a prompt is played by a copy of this program on a console of its own.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "windows/test_copy.hpp"

namespace kestravel {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* role_variable = L"KESTRAVEL_CHECK_CONSOLE_ROLE";
constexpr const wchar_t* file_variable = L"KESTRAVEL_CHECK_CONSOLE_FILE";
constexpr auto limit = 60s;
// A copy playing the prompt ends with this plus what it saw (Seen::code); anything else means it never got to report.
constexpr DWORD reported = 100;

// What the checker did: asked for Enter and waited for it, or ended by itself; and its exit code.
struct Seen {
    bool asked = false;
    bool waited = false;
    bool ended = false;
    DWORD status = 0xFFFF;

    DWORD code() const { return reported + (asked ? 1 : 0) + (waited ? 2 : 0) + (ended ? 4 : 0) + 8 * status; }
};

// Returns the checker's path (beside the converter in the build folder) as Windows sees it.
std::wstring checker_path() {
    const std::string narrow = KESTRAVEL_CHECK_EXE;
    return std::wstring(narrow.begin(), narrow.end());
}

// An open handle, closed when it goes out of scope.
struct Handle {
    HANDLE handle = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

// Returns what the checker did when started with `flags` on `file`: its input and output are pipes; when it asks
// for Enter and is still running, Enter is sent.
Seen run_checker(DWORD flags, const std::wstring& file) {
    Seen seen;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_read, in_write, out_read, out_write;
    if (CreatePipe(&in_read.handle, &in_write.handle, &inherited, 0) == 0 ||
        CreatePipe(&out_read.handle, &out_write.handle, &inherited, 0) == 0) {
        return seen;
    }
    SetHandleInformation(in_write.handle, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read.handle, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = in_read.handle;
    startup.hStdOutput = out_write.handle;
    startup.hStdError = out_write.handle;
    std::wstring command = L"\"" + checker_path() + L"\" \"" + file + L"\"";
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process) ==
        0) {
        return seen;
    }
    Handle thread, child;
    thread.handle = process.hThread;
    child.handle = process.hProcess;
    CloseHandle(out_write.handle);
    out_write.handle = nullptr;
    std::string output;
    const auto ended = [&] { return WaitForSingleObject(child.handle, 0) == WAIT_OBJECT_0; };
    const auto read_some = [&] {
        DWORD available = 0;
        if (PeekNamedPipe(out_read.handle, nullptr, 0, nullptr, &available, nullptr) != 0 && available > 0) {
            std::string piece(available, '\0');
            DWORD got = 0;
            if (ReadFile(out_read.handle, piece.data(), available, &got, nullptr) != 0) {
                output.append(piece, 0, got);
            }
        }
    };
    const auto asking = [&] { return output.find("Press Enter") != std::string::npos; };
    test::poll_until(
        [&] {
            read_some();
            return asking() || ended();
        },
        limit);
    seen.asked = asking();
    if (seen.asked && !ended()) {
        seen.waited = true;
        DWORD written = 0;
        WriteFile(in_write.handle, "\r\n", 2, &written, nullptr);
    }
    seen.ended = test::poll_until(ended, limit);
    if (!seen.ended) {
        TerminateProcess(child.handle, 1);
    }
    DWORD status = 0;
    if (GetExitCodeProcess(child.handle, &status) != 0) {
        seen.status = status;
    }
    return seen;
}

// Returns what a copy of this program, on a console of its own as a prompt is, saw the checker do on that console.
DWORD run_prompt(const std::wstring& file) {
    return test::run_copy_of_self(L"CheckConsoleCopy.Acts", CREATE_NEW_CONSOLE,
                                  {{role_variable, L"prompt"}, {file_variable, file.c_str()}}, 2 * 60'000);
}

// What a copy does; in the test run itself it has nothing to do.
TEST(CheckConsoleCopy, Acts) {
    wchar_t file[4096] = {};
    if (GetEnvironmentVariableW(role_variable, nullptr, 0) == 0 ||
        GetEnvironmentVariableW(file_variable, file, 4096) == 0) {
        GTEST_SKIP() << "only a copy started by the cases below acts";
    }
    // On its own console, it starts the checker on that same console, as a prompt does.
    std::exit(static_cast<int>(run_checker(0, file).code()));
}

TEST(CheckConsole, WaitsForEnterOnlyOnAConsoleOfItsOwn) {
    test::TempDir dir;
    test::write_file(dir / "stage.tsv", "totalSteps\tspeed\n6\t1.5\n");
    test::write_file(dir / "bad.tsv", "not telemetry\n");
    for (const auto& [name, status] : {std::pair{L"stage.tsv", DWORD{0}}, std::pair{L"bad.tsv", DWORD{1}}}) {
        const std::wstring file = (dir.path() / name).wstring();
        const Seen dropped = run_checker(CREATE_NEW_CONSOLE, file);
        EXPECT_TRUE(dropped.asked && dropped.waited && dropped.ended) << "dropped: it waits for Enter, then ends";
        EXPECT_EQ(dropped.status, status) << "dropped";
        const Seen detached = run_checker(DETACHED_PROCESS, file);
        EXPECT_TRUE(!detached.asked && detached.ended) << "without a console: it ends without asking";
        EXPECT_EQ(detached.status, status) << "without a console";
        Seen from_prompt;
        from_prompt.asked = false;
        from_prompt.waited = false;
        from_prompt.ended = true;
        from_prompt.status = status;
        EXPECT_EQ(run_prompt(file), from_prompt.code()) << "from a prompt: it ends without asking";
    }
    // The checker wrote nothing.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"bad.tsv", "stage.tsv"}));
}

}  // namespace
}  // namespace kestravel
