// test-labels: unit
#include "remote/engine/session_metrics_report.hpp"
#include "testing/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using namespace remote::engine;
using namespace remote::lan;
namespace fs = std::filesystem;

const std::string kDefaultReport =
    "{\r\n"
    "  \"schema_version\": 1,\r\n"
    "  \"role\": \"host\",\r\n"
    "  \"selected_ice_path\": \"\",\r\n"
    "  \"phase\": \"idle\",\r\n"
    "  \"transport\": \"WebRTC DTLS-SRTP media; authenticated DTLS DataChannel control\",\r\n"
    "  \"actual_peer_fingerprint_verified\": false,\r\n"
    "  \"device_signature_verified\": false,\r\n"
    "  \"authorization\": \"interactive\",\r\n"
    "  \"local_confirmed\": false,\r\n"
    "  \"peer_confirmed\": false,\r\n"
    "  \"captured_frames\": 0,\r\n"
    "  \"sent_access_units\": 0,\r\n"
    "  \"received_access_units\": 0,\r\n"
    "  \"decoded_frames\": 0,\r\n"
    "  \"sent_h264_bytes\": 0,\r\n"
    "  \"rejected_preapproval_frames\": 0,\r\n"
    "  \"incomplete_frames\": 0,\r\n"
    "  \"video_backlog_drops\": 0,\r\n"
    "  \"recovery_requests\": 0,\r\n"
    "  \"active_elapsed_ms\": 0,\r\n"
    "  \"core_reason\": 0,\r\n"
    "  \"control_phase\": \"off\",\r\n"
    "  \"control_generation\": 0,\r\n"
    "  \"input_sent\": 0,\r\n"
    "  \"input_received\": 0,\r\n"
    "  \"input_applied\": 0,\r\n"
    "  \"input_released\": 0,\r\n"
    "  \"text_sent\": 0,\r\n"
    "  \"text_received\": 0,\r\n"
    "  \"text_applied\": 0,\r\n"
    "  \"clipboard_sent\": 0,\r\n"
    "  \"clipboard_received\": 0,\r\n"
    "  \"held_keys\": 0,\r\n"
    "  \"held_buttons\": 0,\r\n"
    "  \"input_error\": \"\",\r\n"
    "  \"desktop_pixels_saved\": false,\r\n"
    "  \"error\": \"\"\r\n"
    "}\r\n";

class MetricsReportTest : public testing::Test {
protected:
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::string write_error(const SessionOptions& options) {
        try {
            write_metrics_report(options, SessionStatus{});
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    test_support::TempFolder temp_{"metrics"};
    fs::path folder = temp_.path();
};

TEST_F(MetricsReportTest, DefaultStatusGivesTheExactBytes) {
    SessionOptions options;
    options.metrics_path = folder / "1700000000000000-host.json";
    write_metrics_report(options, SessionStatus{});
    EXPECT_EQ(read(options.metrics_path), kDefaultReport);
    struct stat st {};
    ASSERT_EQ(::stat(options.metrics_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing report of the same name is replaced.
    SessionStatus failed;
    failed.phase = "failed";
    write_metrics_report(options, failed);
    EXPECT_NE(read(options.metrics_path).find("\"phase\": \"failed\""), std::string::npos);
}

TEST_F(MetricsReportTest, EscapedTextsStayValidJsonWithEveryMemberInOrder) {
    SessionStatus s;
    s.role = "viewer";
    s.phase = "failed";
    s.error = "bad \"quote\" \\ back\x01slash";
    s.input_error = "tab\there";
    s.captured_frames = 18446744073709551615ull;
    s.core_reason = 16;
    s.transport_verified = true;
    const std::string text = format_metrics_report(s);

    // Every line ends with CR LF, the last one too.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            EXPECT_EQ(text[i - 1], '\r') << i;
        }
    }

    const auto json = nlohmann::ordered_json::parse(text);
    const std::vector<std::string> keys = {"schema_version",
                                           "role",
                                           "selected_ice_path",
                                           "phase",
                                           "transport",
                                           "actual_peer_fingerprint_verified",
                                           "device_signature_verified",
                                           "authorization",
                                           "local_confirmed",
                                           "peer_confirmed",
                                           "captured_frames",
                                           "sent_access_units",
                                           "received_access_units",
                                           "decoded_frames",
                                           "sent_h264_bytes",
                                           "rejected_preapproval_frames",
                                           "incomplete_frames",
                                           "video_backlog_drops",
                                           "recovery_requests",
                                           "active_elapsed_ms",
                                           "core_reason",
                                           "control_phase",
                                           "control_generation",
                                           "input_sent",
                                           "input_received",
                                           "input_applied",
                                           "input_released",
                                           "text_sent",
                                           "text_received",
                                           "text_applied",
                                           "clipboard_sent",
                                           "clipboard_received",
                                           "held_keys",
                                           "held_buttons",
                                           "input_error",
                                           "desktop_pixels_saved",
                                           "error"};
    std::vector<std::string> got;
    for (const auto& [key, value] : json.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(json["error"], s.error);
    EXPECT_EQ(json["input_error"], s.input_error);
    EXPECT_EQ(json["role"], "viewer");
    EXPECT_EQ(json["captured_frames"].get<std::uint64_t>(), s.captured_frames);
    EXPECT_EQ(json["core_reason"], 16);
    EXPECT_EQ(json["actual_peer_fingerprint_verified"], true);
    EXPECT_NE(text.find("\"error\": \"bad \\\"quote\\\" \\\\ back\\u0001slash\"\r\n"), std::string::npos);
}

std::string elapsed_line(double value) {
    SessionStatus s;
    s.active_elapsed_ms = value;
    const std::string text = format_metrics_report(s);
    const auto begin = text.find("\"active_elapsed_ms\": ");
    return text.substr(begin, text.find("\r\n", begin) - begin);
}

// A C++ locale that groups digits and writes a decimal comma.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(MetricsReportNumbers, ActiveTimeInEveryLocale) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"}, {1234567, "1.23457e+06"}, {1200000, "1.2e+06"}, {1.5, "1.5"}, {999999, "999999"}, {12.25, "12.25"},
    };
    const auto check = [&](const char* where) {
        for (const auto& c : cases) {
            EXPECT_EQ(elapsed_line(c.value), std::string("\"active_elapsed_ms\": ") + c.text + ",") << where;
        }
    };
    check("C locale");

    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    check("C++ global locale with a decimal comma");
    std::locale::global(before);

    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        check("de_DE.UTF-8");
        std::setlocale(LC_ALL, "C");
    }
}

TEST_F(MetricsReportTest, FailuresNameTheirStep) {
    // A file where the metrics folder should be: nothing can be created in it.
    std::ofstream(folder / "metrics") << "x";
    SessionOptions options;
    options.metrics_path = folder / "metrics" / "1-host.json";
    EXPECT_EQ(write_error(options), kMetricsCreateText);

    options.metrics_path = folder / "missing" / "1-host.json";
    EXPECT_EQ(write_error(options), kMetricsCreateText);

    // A folder in place of the report: written, but it can't be published.
    fs::create_directories(folder / "taken.json");
    options.metrics_path = folder / "taken.json";
    EXPECT_EQ(write_error(options), kMetricsWriteText);
    // The temporary file is not left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"metrics", "taken.json"}));
}

TEST_F(MetricsReportTest, EmptyPathWritesNothing) {
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    EXPECT_EQ(write_error(SessionOptions{}), "");
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
