#include "app/server/login_result_page.hpp"

namespace app {

std::string escapeHtml(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

std::string loginResultPage(std::string_view message, std::string_view styleNonce, bool success) {
    const std::string nonce = escapeHtml(styleNonce);
    const std::string mark = success ? "✓" : "!";
    const std::string markColour = success ? "#9fdfca" : "#ffd0ab";
    const std::string heading = success ? "인증이 완료됐습니다." : "인증을 완료하지 못했습니다.";
    const std::string status =
        success ? "5초 후 창이 자동으로 닫힙니다." : "이 창을 닫고 ZERAV 앱에서 다시 시도해 주세요.";
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Talvo · ZERAV</title>\n";
    page += "<style nonce=\"" + nonce + "\">\n";
    page +=
        "html,body{margin:0;height:100%;background:#101418;color:#e8edf2;"
        "font-family:system-ui,-apple-system,'Noto Sans CJK KR',sans-serif}\n"
        "body{display:flex;align-items:center;justify-content:center;padding:16px;box-sizing:border-box}\n"
        ".card{max-width:420px;width:100%;background:#1b2128;border-radius:16px;padding:32px 28px;"
        "text-align:center;box-shadow:0 12px 40px rgba(0,0,0,.45)}\n"
        ".brand{font-weight:700;letter-spacing:.04em;margin-bottom:24px}\n"
        ".brand span{color:#8b97a4;font-weight:500;margin-left:8px}\n"
        ".mark{width:56px;height:56px;border-radius:50%;margin:0 auto 18px;display:flex;align-items:center;"
        "justify-content:center;font-size:28px;font-weight:700;border:2px solid " +
        markColour + ";color:" + markColour +
        "}\n"
        "h1{font-size:20px;margin:0 0 12px}\np{margin:0 0 22px;line-height:1.5;color:#c5ced8}\n"
        "button{background:#2d3742;color:#e8edf2;border:0;border-radius:10px;padding:10px 22px;font-size:15px;"
        "cursor:pointer}\n"
        ".status{margin-top:16px;font-size:13px;color:#8b97a4}\n";
    page += "</style>\n</head>\n<body>\n<main class=\"card\">\n";
    page += "<div class=\"brand\">talvo<span>ZERAV</span></div>\n";
    page += "<div class=\"mark\">" + mark + "</div>\n";
    page += "<h1>" + heading + "</h1>\n";
    page += "<p>" + escapeHtml(message) + "</p>\n";
    page += "<button id=\"close\" type=\"button\">창 닫기</button>\n";
    page += "<div class=\"status\" id=\"status\">" + status + "</div>\n";
    page += "</main>\n";
    page += "<script nonce=\"" + nonce + "\">\n";
    page +=
        "(function(){\n"
        "  history.replaceState(null, '', '/callback');\n"
        "  var status = document.getElementById('status');\n"
        "  function tryClose(){\n"
        "    window.close();\n"
        "    setTimeout(function(){ status.textContent = '브라우저가 자동 닫기를 허용하지 않았습니다. "
        "이 탭을 직접 닫아 주세요.'; }, 350);\n"
        "  }\n"
        "  document.getElementById('close').addEventListener('click', tryClose);\n";
    if (success) {
        page +=
            "  var end = Date.now() + 5000, closing = false;\n"
            "  var timer = setInterval(function(){\n"
            "    var n = Math.max(0, Math.ceil((end - Date.now()) / 1000));\n"
            "    if (closing) return;\n"
            "    status.textContent = n + '초 후 창이 자동으로 닫힙니다.';\n"
            "    if (n === 0) { closing = true; clearInterval(timer); tryClose(); }\n"
            "  }, 200);\n";
    }
    page += "})();\n</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace app
