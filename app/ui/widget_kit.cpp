#include "app/ui/widget_kit.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/zerav_theme.hpp"

namespace app {

QPushButton* makeButton(const QString& text, const char* kind, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("kind", QString::fromLatin1(kind));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    if (!objectName.isEmpty()) button->setObjectName(objectName);
    return button;
}

QWidget* overlayRoot(QWidget* widget) {
    QWidget* root = widget;
    while (root != nullptr && root->parentWidget() != nullptr && !root->property("overlayRoot").toBool()) {
        root = root->parentWidget();
    }
    return root;
}

OverlayDialog::OverlayDialog(QWidget* root, const QString& title, QWidget* content, bool dismissible)
    : QWidget(root), dismissible_(dismissible) {
    setObjectName(QStringLiteral("overlayScrim"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#overlayScrim { background: rgba(0, 0, 0, 150); }"));
    setFocusPolicy(Qt::StrongFocus);
    panel_ = new QFrame(this);
    panel_->setObjectName(QStringLiteral("overlayPanel"));
    panel_->setMinimumWidth(360);
    panel_->setMaximumWidth(560);
    panelLayout_ = new QVBoxLayout(panel_);
    panelLayout_->setContentsMargins(24, 22, 24, 18);
    panelLayout_->setSpacing(14);
    if (!title.isEmpty()) {
        auto* titleLabel = new QLabel(title);
        titleLabel->setObjectName(QStringLiteral("overlayTitle"));
        panelLayout_->addWidget(titleLabel);
    }
    if (content != nullptr) panelLayout_->addWidget(content, 1);
    root->installEventFilter(this);
    panel_->installEventFilter(this);
    fitRoot();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

OverlayDialog::~OverlayDialog() { finish(); }

void OverlayDialog::addAction(QAbstractButton* button) {
    if (actions_ == nullptr) {
        actions_ = new QWidget(panel_);
        auto* row = new QHBoxLayout(actions_);
        row->setContentsMargins(0, 6, 0, 0);
        row->setSpacing(8);
        row->addStretch(1);
        panelLayout_->addWidget(actions_);
    }
    actions_->layout()->addWidget(button);
    fitRoot();
}

void OverlayDialog::dismiss() {
    if (dismissed_) return;
    hide();
    finish();
    deleteLater();
}

void OverlayDialog::finish() {
    if (dismissed_) return;
    dismissed_ = true;
    if (parentWidget() != nullptr) parentWidget()->removeEventFilter(this);
    panel_->removeEventFilter(this);
    if (auto closed = std::exchange(closed_, {})) closed();
}

void OverlayDialog::fitRoot() {
    QWidget* root = parentWidget();
    if (root == nullptr) return;
    setGeometry(root->rect());
    if (panel_->layout() != nullptr) panel_->layout()->activate();
    const QSize hint = panel_->sizeHint().expandedTo(panel_->minimumSizeHint());
    const int width =
        std::clamp(hint.width(), panel_->minimumWidth(),
                   std::max(panel_->minimumWidth(), std::min(panel_->maximumWidth(), root->width() - 32)));
    const int wanted = std::max(hint.height(), panel_->hasHeightForWidth() ? panel_->heightForWidth(width) : 0);
    const int height = std::min(wanted, std::max(0, root->height() - 32));
    panel_->setGeometry((root->width() - width) / 2, (root->height() - height) / 2, width, height);
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) fitRoot();
    // The content's size is known once its style is applied.
    if (watched == panel_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Polish)) {
        QMetaObject::invokeMethod(
            this, [this] { fitRoot(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OverlayDialog::mousePressEvent(QMouseEvent* event) {
    // Clicks on the panel stop there; this is a click on the scrim.
    if (dismissible_ && !panel_->geometry().contains(event->position().toPoint())) {
        dismiss();
        return;
    }
    event->accept();
}

namespace {

class SnackBar final : public QFrame {
public:
    SnackBar(QWidget* root, const QString& text, Clock& clock) : QFrame(root) {
        setObjectName(QStringLiteral("snackBar"));
        setAttribute(Qt::WA_StyledBackground, true);
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 12, 16, 12);
        auto* label = new QLabel(text);
        label->setObjectName(QStringLiteral("snackBarText"));
        label->setWordWrap(true);
        layout->addWidget(label);
        root->installEventFilter(this);
        place();
        show();
        raise();
        QPointer<SnackBar> self(this);
        timer_ = clock.singleShot(kSnackBarDuration, [self] {
            if (self) self->deleteLater();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return QFrame::eventFilter(watched, event);
    }

private:
    void place() {
        QWidget* root = parentWidget();
        const int width = std::min(root->width() - 32, 640);
        const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
        setGeometry((root->width() - width) / 2, root->height() - height - 16, width, height);
    }

    std::unique_ptr<Timer> timer_;
};

}  // namespace

void showSnackBar(QWidget* root, const QString& text, Clock& clock) {
    for (QFrame* old : root->findChildren<QFrame*>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly)) {
        old->hide();
        old->deleteLater();
    }
    auto* bar = new SnackBar(root, text, clock);
    // Drawn now, not on the next turn of the event loop: the caller may go
    // on with something slow.
    bar->repaint();
}

QMenu* popupMenu(QWidget* anchor, const QString& name, const std::vector<MenuItem>& items,
                 std::function<void(const QString& value)> chosen) {
    auto* menu = new QMenu(anchor);
    menu->setObjectName(name);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    ZeravTheme::stylePopup(menu);
    for (const MenuItem& item : items) {
        QAction* action = menu->addAction(item.text);
        action->setObjectName(item.value);
        action->setData(item.value);
    }
    QObject::connect(menu, &QMenu::triggered, menu,
                     [chosen = std::move(chosen)](QAction* action) { chosen(action->data().toString()); });
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
    return menu;
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    QColor track = on ? QColor::fromRgba(ZeravTheme::kPrimary) : QColor::fromRgba(ZeravTheme::kOutline);
    if (!isEnabled()) track.setAlphaF(0.4f);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(0, 2, 44, 20), 10, 10);
    p.setBrush(on ? QColor::fromRgba(ZeravTheme::kBackground) : QColor::fromRgba(ZeravTheme::kIcon));
    p.drawEllipse(QPointF(on ? 34 : 10, 12), 7, 7);
}

SwitchRow::SwitchRow(const QString& title, const QString& description, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 6);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(new QLabel(title));
    if (!description.isEmpty()) {
        auto* note = new QLabel(description);
        note->setProperty("secondary", true);
        note->setWordWrap(true);
        texts->addWidget(note);
    }
    layout->addLayout(texts, 1);
    switch_ = new Switch();
    layout->addWidget(switch_, 0, Qt::AlignVCenter);
}

void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
    if (switch_->isEnabled() && rect().contains(event->position().toPoint())) switch_->click();
}

Chip::Chip(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setProperty("kind", QStringLiteral("chip"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
}

FittingScrollArea::FittingScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panel's colour shows through the area and its content.
    if (content->objectName().isEmpty()) content->setObjectName(QStringLiteral("fittingContent"));
    setStyleSheet(QStringLiteral("QScrollArea, QWidget#qt_scrollarea_viewport, QWidget#%1 { background: transparent; }")
                      .arg(content->objectName()));
    setWidget(content);
}

QSize FittingScrollArea::sizeHint() const {
    if (widget() == nullptr) return QScrollArea::sizeHint();
    const QSize content = widget()->sizeHint().expandedTo(widget()->minimumSize()).boundedTo(widget()->maximumSize());
    const int width = content.width() + verticalScrollBar()->sizeHint().width();
    const int height = widget()->hasHeightForWidth() ? widget()->heightForWidth(content.width()) : content.height();
    return {width, std::max(height, content.height())};
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    const bool handled = QScrollArea::eventFilter(watched, event);
    // The content's size changed: so does the wanted size of the area.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return handled;
}

QSize FittingScrollArea::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return {hint.width(), std::min(hint.height(), 120)};
}

ProgressRing::ProgressRing(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
}

void ProgressRing::setValue(std::optional<double> value) {
    value_ = value;
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, diameter_ / 10.0);
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    p.setPen(QPen(QColor::fromRgba(ZeravTheme::kOutline), pen));
    p.drawEllipse(box);
    p.setPen(QPen(QColor::fromRgba(ZeravTheme::kPrimary), pen, Qt::SolidLine, Qt::RoundCap));
    // Indeterminate: a quarter arc (no animation of its own: no timer runs
    // behind the screens' clock).
    const double part = value_ ? std::clamp(*value_, 0.0, 1.0) : 0.25;
    p.drawArc(box, 90 * 16, -static_cast<int>(part * 360 * 16));
}

std::size_t codePointCount(const QString& text) {
    std::size_t count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

QString cutCodePoints(const QString& text, std::size_t limit) {
    std::size_t count = 0;
    qsizetype i = 0;
    while (i < text.size() && count < limit) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
        ++i;
        ++count;
    }
    return text.left(i);
}

QValidator::State CodePointValidator::validate(QString& input, int&) const {
    return codePointCount(input) <= limit_ ? Acceptable : Invalid;
}

void CodePointValidator::fixup(QString& input) const { input = cutCodePoints(input, limit_); }

BoundedTextField::BoundedTextField(std::size_t limit, QWidget* parent) : QWidget(parent), limit_(limit) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    edit_ = new QLineEdit();
    edit_->setValidator(new CodePointValidator(limit, edit_));
    counter_ = new QLabel();
    counter_->setObjectName(QStringLiteral("fieldCounter"));
    counter_->setAlignment(Qt::AlignRight);
    layout->addWidget(edit_);
    layout->addWidget(counter_);
    QObject::connect(edit_, &QLineEdit::textChanged, this, [this] { updateCounter(); });
    updateCounter();
}

void BoundedTextField::setText(const QString& text) { edit_->setText(cutCodePoints(text, limit_)); }

void BoundedTextField::updateCounter() {
    counter_->setText(QString::number(codePointCount(edit_->text())) + QLatin1Char('/') + QString::number(limit_));
}

}  // namespace app
