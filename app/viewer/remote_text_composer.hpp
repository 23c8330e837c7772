#pragma once
// The one-line text composer of the viewer screen: the viewer types with the
// local input method and sends the line to the host as text, while remote
// keyboard and mouse are off. The send button sends; the field has no submit
// action. An open input-method composition (QLineEdit keeps the preedit
// outside text(), so an event filter follows it) blocks sending.

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QWidget>

#include "app/core/task.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace app {

inline constexpr std::size_t kComposerLimit = 256;       // code points
inline constexpr std::size_t kComposerByteLimit = 1024;  // UTF-8 bytes

namespace composer_text {
inline constexpr char kComposing[] = "한글 조합을 완료한 뒤 보내세요.";
inline constexpr char kSurrogate[] = "올바른 Unicode 문자만 보낼 수 있습니다.";
inline constexpr char kControl[] = "줄바꿈·Tab·제어문자는 보낼 수 없습니다. 한 줄로 입력하세요.";
inline constexpr char kTooLong[] = "한 번에 Unicode 문자 256개까지 보낼 수 있습니다.";
inline constexpr char kNotice[] = "전송 요청됨 · 상대 화면에서 입력 결과를 확인하세요.";
inline constexpr char kNoControl[] =
    "제어가 끝나 지금은 보낼 수 없습니다. 초안은 남아 있으니 다시 제어를 받으면 보내세요.";
}  // namespace composer_text

// The draft check: the message that refuses it, or none. Surrogates are
// judged on the UTF-16 text itself (a UTF-8 conversion would hide them).
std::optional<QString> composerValidation(const QString& draft, bool composing);

class RemoteTextComposer : public QWidget {
public:
    // `send` answers whether the runner took the text; `close` drops the
    // composer.
    using Send = std::function<Task<bool>(QString text)>;
    RemoteTextComposer(Send send, std::function<void()> close, QWidget* parent = nullptr);
    ~RemoteTextComposer() override;

    QLineEdit* draft() const noexcept { return draft_; }
    bool sending() const noexcept { return sending_; }
    bool composing() const noexcept { return composing_; }
    // The viewer screen is dropping this composer: a send under way stops at
    // its next step.
    void retire();
    // Whether the viewer holds control, which sending needs. Without it the
    // draft stays, to be sent once control is back or discarded.
    void setControl(bool held);
    bool control() const noexcept { return control_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void send();
    Task<void> sendStep(QString text);

    Send send_;
    std::function<void()> close_;
    QLineEdit* draft_;
    QLabel* error_;
    QLabel* counter_;
    QPushButton* sendButton_;
    QPushButton* closeButton_;
    bool sending_ = false;
    // The field had the keyboard focus when sending disabled it.
    bool fieldLent_ = false;
    bool composing_ = false;
    bool control_ = true;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope scope_;
};

}  // namespace app
