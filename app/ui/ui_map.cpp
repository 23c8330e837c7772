#include "app/ui/ui_map.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace app {
namespace {

// A rectangle given in the widget's own coordinates, on the X screen.
void placeRect(Json& out, const QWidget* widget, const QRect& local) {
    const double scale = widget->devicePixelRatioF();
    const QPoint topLeft = widget->mapToGlobal(local.topLeft());
    out["x"] = qRound(topLeft.x() * scale);
    out["y"] = qRound(topLeft.y() * scale);
    out["width"] = qRound(local.width() * scale);
    out["height"] = qRound(local.height() * scale);
}

QString ownText(const QWidget* widget) {
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) return box->currentText();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return plain->toPlainText();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) return rich->toPlainText();
    if (widget->isWindow()) return widget->windowTitle();
    return {};
}

// What the widget says: its own text, else its tool tip (an icon button's
// name, a status dot's state).
QString shownText(const QWidget* widget) {
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) {
        return field->echoMode() == QLineEdit::Normal ? field->text() : QString();
    }
    const QString text = ownText(widget);
    return text.isEmpty() ? widget->toolTip() : text;
}

bool isChecked(const QWidget* widget) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->isChecked();
    const QVariant checked = widget->property("checked");
    return checked.typeId() == QMetaType::Bool && checked.toBool();
}

class Walk {
public:
    void widget(const QWidget* widget) {
        if (!widget->isVisible()) return;
        if (!widget->objectName().isEmpty()) {
            Json entry = Json::object();
            placeRect(entry, widget, widget->rect());
            entry["visible"] = !widget->visibleRegion().isEmpty();
            entry["enabled"] = widget->isEnabled();
            entry["checked"] = isChecked(widget);
            entry["focused"] = widget->hasFocus();
            entry["text"] = shownText(widget).toStdString();
            std::string key = widget->objectName().toStdString();
            const int seen = ++seen_[key];
            if (seen > 1) key += "#" + std::to_string(seen);
            widgets_[key] = std::move(entry);
        }
        for (const QObject* child : widget->children()) {
            if (const auto* inner = qobject_cast<const QWidget*>(child); inner != nullptr && !inner->isWindow()) {
                this->widget(inner);
            }
        }
    }

    void menu(const QMenu* menu) {
        for (const QAction* action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible()) continue;
            const QRect local = menu->actionGeometry(const_cast<QAction*>(action));
            if (local.isEmpty()) continue;
            Json entry = Json::object();
            entry["text"] = action->text().toStdString();
            entry["key"] = action->objectName().toStdString();
            placeRect(entry, menu, local);
            entry["enabled"] = action->isEnabled();
            entry["checked"] = action->isChecked();
            items_.push_back(std::move(entry));
        }
    }

    void list(const QComboBox* box) {
        const QAbstractItemView* view = box->view();
        if (view == nullptr || !view->isVisible()) return;
        for (int row = 0; row < box->count(); ++row) {
            const QRect local = view->visualRect(box->model()->index(row, box->modelColumn()));
            if (local.isEmpty()) continue;
            Json entry = Json::object();
            entry["text"] = box->itemText(row).toStdString();
            entry["key"] = box->itemData(row).toString().toStdString();
            placeRect(entry, view->viewport(), local);
            entry["enabled"] =
                (box->model()->flags(box->model()->index(row, box->modelColumn())) & Qt::ItemIsEnabled) != 0;
            entry["checked"] = row == box->currentIndex();
            items_.push_back(std::move(entry));
        }
    }

    Json result() && {
        Json out = Json::object();
        out["widgets"] = std::move(widgets_);
        out["menu"] = std::move(items_);
        return out;
    }

private:
    Json widgets_ = Json::object();
    Json items_ = Json::array();
    std::map<std::string, int> seen_;
};

// Puts `text` in place of `file`: a temporary beside it, renamed over it.
// The map is rewritten often and needs no flush to the disk.
void replaceFile(const std::filesystem::path& file, const std::string& text) {
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error(std::strerror(error));
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(std::strerror(error));
    }
}

}  // namespace

Json describeScreen() {
    // The windows in a fixed order, so that repeated names keep their suffix.
    std::vector<QWidget*> windows;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible()) windows.push_back(top);
    }
    std::sort(windows.begin(), windows.end(), [](const QWidget* a, const QWidget* b) {
        const auto ka = std::make_tuple(a->objectName(), a->windowTitle(), a->winId());
        const auto kb = std::make_tuple(b->objectName(), b->windowTitle(), b->winId());
        return ka < kb;
    });
    Walk walk;
    for (const QWidget* window : windows) walk.widget(window);
    for (const QWidget* window : windows) {
        if (const auto* menu = qobject_cast<const QMenu*>(window)) walk.menu(menu);
    }
    for (QWidget* widget : QApplication::allWidgets()) {
        if (const auto* box = qobject_cast<const QComboBox*>(widget); box != nullptr && box->isVisible()) {
            walk.list(box);
        }
    }
    return std::move(walk).result();
}

UiMapWriter::UiMapWriter(std::filesystem::path file, Clock& clock, QObject* parent)
    : QObject(parent), file_(std::move(file)), clock_(clock) {
    setObjectName(QStringLiteral("uiMapWriter"));
    qApp->installEventFilter(this);
    schedule();
}

UiMapWriter::~UiMapWriter() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
}

void UiMapWriter::writeNow() {
    pending_.reset();
    lastWrite_ = clock_.steadyNow();
    written_ = true;
    try {
        replaceFile(file_, dumpJson(describeScreen()));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "UI map %s: %s\n", file_.c_str(), failure.what());
    }
}

bool UiMapWriter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
        if (watched->isWidgetType()) schedule();
        break;
    default: break;
    }
    return false;
}

void UiMapWriter::schedule() {
    if (pending_) return;
    Clock::Duration wait{0};
    if (written_) {
        const auto since = std::chrono::duration_cast<Clock::Duration>(clock_.steadyNow() - lastWrite_);
        wait = std::max(Clock::Duration{0}, Clock::Duration{kMinimumInterval} - since);
    }
    // Run from the event loop: the frame that asked for it has been drawn
    // by then.
    pending_ = clock_.singleShot(wait, [this] { writeNow(); });
}

UiMapWriter* startUiMap(QObject* root, Clock& clock) {
    const char* file = std::getenv(kUiMapVariable);
    if (file == nullptr || *file == '\0') return nullptr;
    return new UiMapWriter(file, clock, root);
}

}  // namespace app
