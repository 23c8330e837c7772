#include "app/home/device_tile.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QFile>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {

QString normalizeDeviceCode(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[\\s-]"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString result = text;
    result.remove(separators);
    return result.toUpper();
}

QString displayDeviceCode(const QString& text) {
    const QString code = normalizeDeviceCode(text);
    if (code.size() == 9) return code.mid(0, 3) + QLatin1Char(' ') + code.mid(3, 3) + QLatin1Char(' ') + code.mid(6, 3);
    if (code.size() == 26) {
        return QStringList{code.mid(0, 5), code.mid(5, 5), code.mid(10, 5), code.mid(15, 5), code.mid(20, 6)}.join(
            QLatin1Char('-'));
    }
    return code;
}

bool isAcceptedDeviceCode(const QString& normalized) {
    static const QRegularExpression accepted(QStringLiteral("^[1-9][0-9]{8}$|^[A-Z2-7]{26}$"));
    return accepted.match(normalized).hasMatch();
}

QString lastConnectedDate(std::int64_t secondsSinceEpoch) {
    const QDate date = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::LocalTime).date();
    return QString::number(date.year()) + QLatin1Char('.') +
           QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0')) + QLatin1Char('.') +
           QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
}

namespace {

DeviceWallpaper::Reader& currentReader() {
    static DeviceWallpaper::Reader reader;
    return reader;
}

// Reads the file on a pool thread and hands the bytes to the GUI thread.
void readFile(const QString& path, std::function<void(std::optional<QByteArray>)> done) {
    QThreadPool::globalInstance()->start([path, done = std::move(done)]() mutable {
        std::optional<QByteArray> bytes;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray data = file.read(kWallpaperFileLimit + 1);
            if (file.error() == QFileDevice::NoError && data.size() <= kWallpaperFileLimit) bytes = std::move(data);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done), bytes = std::move(bytes)]() mutable { done(std::move(bytes)); },
            Qt::QueuedConnection);
    });
}

}  // namespace

void DeviceWallpaper::setReader(Reader reader) { currentReader() = std::move(reader); }

DeviceWallpaper::Reader DeviceWallpaper::fileReader() { return &readFile; }

DeviceWallpaper::DeviceWallpaper(QSize size, int radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    setObjectName(QStringLiteral("deviceWallpaper"));
    if (size.width() > 0) {
        setFixedSize(size);
    } else {
        setFixedHeight(size.height());
    }
    setToolTip(QString::fromUtf8(kNoImageText));
}

DeviceWallpaper::~DeviceWallpaper() { *alive_ = false; }

void DeviceWallpaper::setSource(const QString& path, std::int64_t revision) {
    if (path_ && *path_ == path && revision_ == revision) return;
    path_ = path;
    revision_ = revision;
    const std::uint64_t serial = ++serial_;
    image_ = QImage();
    if (path.isEmpty()) {
        setToolTip(QString::fromUtf8(kNoImageText));
        update();
        return;
    }
    setToolTip(QString::fromUtf8(kLoadingText));
    update();
    auto done = [this, alive = alive_, serial](std::optional<QByteArray> bytes) {
        if (!*alive) return;
        finishRead(serial, std::move(bytes));
    };
    if (currentReader()) {
        currentReader()(path, std::move(done));
    } else {
        readFile(path, std::move(done));
    }
}

void DeviceWallpaper::finishRead(std::uint64_t serial, std::optional<QByteArray> bytes) {
    if (serial != serial_) return;
    if (!bytes) {
        setToolTip(QString::fromUtf8(kReadFailedText));
    } else {
        image_ = QImage::fromData(*bytes);
        setToolTip(image_.isNull() ? QString::fromUtf8(kDecodeFailedText) : QString());
    }
    update();
}

void DeviceWallpaper::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.setClipPath(clip);
    if (!image_.isNull()) {
        // Cover: fill the box, cut what sticks out.
        const QSize scaled = image_.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        p.drawImage(target, image_);
        return;
    }
    p.fillRect(rect(), QColor(0x20, 0x22, 0x27));
    const int icon = std::min(28, std::min(width(), height()) / 2);
    themeIcon(IconKind::monitor).paint(&p, QRect((width() - icon) / 2, (height() - icon) / 2, icon, icon));
}

DeviceTile::DeviceTile(const QString& code, bool listMode, QWidget* parent)
    : QFrame(parent), code_(code), listMode_(listMode) {
    setAttribute(Qt::WA_StyledBackground, true);
    name_ = new QLabel();
    name_->setObjectName(QStringLiteral("deviceName"));
    name_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    name_->setMinimumWidth(40);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_->installEventFilter(this);
    star_ = new QLabel();
    star_->setObjectName(QStringLiteral("favoriteStar"));
    star_->setPixmap(themeIcon(IconKind::star, QColor(0xff, 0xc8, 0x57), 16).pixmap(16, 16));
    star_->setFixedSize(16, 16);
    menuButton_ = new QToolButton();
    menuButton_->setObjectName(QStringLiteral("deviceMenu-") + code);
    menuButton_->setToolTip(QStringLiteral("기기 메뉴"));
    menuButton_->setIcon(themeIcon(IconKind::menu));
    menuButton_->setIconSize(QSize(20, 20));
    menuButton_->setCursor(Qt::PointingHandCursor);
    QObject::connect(menuButton_, &QToolButton::clicked, this, [this] { openMenu(); });

    if (listMode) {
        setObjectName(QStringLiteral("recent-") + code);
        setStyleSheet(
            QStringLiteral(
                "DeviceTile, QFrame#%1 { border: none; border-bottom: 1px solid #393939; background: transparent; }")
                .arg(objectName()));
        tapTarget_ = this;
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 10, 4, 10);
        row->setSpacing(14);
        wallpaper_ = new DeviceWallpaper(QSize(96, 60), 6);
        row->addWidget(wallpaper_);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* nameRow = new QHBoxLayout();
        nameRow->setSpacing(6);
        nameRow->addWidget(name_, 1);
        nameRow->addWidget(star_);
        texts->addLayout(nameRow);
        displayCode_ = new QLabel();
        displayCode_->setObjectName(QStringLiteral("deviceCode"));
        displayCode_->setFont(ZeravTheme::monospaceFont(13));
        displayCode_->setStyleSheet(QStringLiteral("font-family: \"%1\"; font-size: 13px;")
                                        .arg(QString::fromLatin1(ZeravTheme::kMonospaceFamily)));
        displayCode_->setProperty("secondary", true);
        texts->addWidget(displayCode_);
        row->addLayout(texts, 1);
        date_ = new QLabel();
        date_->setObjectName(QStringLiteral("lastConnected"));
        date_->setProperty("secondary", true);
        row->addWidget(date_);
        row->addWidget(menuButton_);
    } else {
        setObjectName(QStringLiteral("card-") + code);
        setProperty("card", true);
        setFixedWidth(214);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(8, 8, 8, 6);
        column->setSpacing(6);
        tapTarget_ = new QWidget();
        tapTarget_->setObjectName(QStringLiteral("recent-") + code);
        tapTarget_->setFixedHeight(134);
        tapTarget_->setCursor(Qt::PointingHandCursor);
        auto* stack = new QGridLayout(tapTarget_);
        stack->setContentsMargins(0, 0, 0, 0);
        wallpaper_ = new DeviceWallpaper(QSize(0, 134), 6, tapTarget_);
        wallpaper_->setStyleSheet(QStringLiteral("border: 1px solid #393939;"));
        stack->addWidget(wallpaper_, 0, 0);
        stack->addWidget(star_, 0, 0, Qt::AlignTop | Qt::AlignRight);
        star_->setContentsMargins(0, 0, 0, 0);
        tapTarget_->installEventFilter(this);
        column->addWidget(tapTarget_);
        auto* nameRow = new QHBoxLayout();
        nameRow->setContentsMargins(4, 0, 0, 0);
        nameRow->addWidget(name_, 1);
        nameRow->addWidget(menuButton_);
        column->addLayout(nameRow);
    }
    if (listMode) setCursor(Qt::PointingHandCursor);
}

void DeviceTile::update(const Data& data, TapAction tap, MenuAction menu) {
    data_ = data;
    tap_ = std::move(tap);
    menu_ = std::move(menu);
    const QFontMetrics metrics(name_->font());
    if (name_->property("fullName").toString() != data.name || name_->text().isEmpty()) {
        name_->setProperty("fullName", data.name);
    }
    name_->setText(metrics.elidedText(data.name, Qt::ElideRight, std::max(40, name_->width())));
    if (displayCode_ != nullptr) displayCode_->setText(data.displayCode);
    if (date_ != nullptr) date_->setText(lastConnectedDate(data.lastConnected));
    if (!listMode_) name_->setToolTip(data.name + QLatin1Char('\n') + data.displayCode);
    star_->setVisible(data.favorite);
    tapTarget_->setEnabled(static_cast<bool>(tap_));
    tapTarget_->setProperty("tapEnabled", static_cast<bool>(tap_));
    wallpaper_->setSource(data.wallpaperPath, data.wallpaperRevision);
}

bool DeviceTile::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tapTarget_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && tap_) {
            auto tap = tap_;
            tap();
            return true;
        }
    }
    if (watched == name_ && event->type() == QEvent::Resize) {
        const QFontMetrics metrics(name_->font());
        name_->setText(metrics.elidedText(data_.name, Qt::ElideRight, name_->width()));
    }
    return QFrame::eventFilter(watched, event);
}

void DeviceTile::mouseReleaseEvent(QMouseEvent* event) {
    if (listMode_ && event->button() == Qt::LeftButton && tap_ && rect().contains(event->position().toPoint())) {
        auto tap = tap_;
        tap();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void DeviceTile::openMenu() {
    QPointer<DeviceTile> self(this);
    popupMenu(menuButton_, QStringLiteral("deviceMenuPopup"),
              {{QStringLiteral("이름 변경"), QStringLiteral("rename")},
               {data_.favorite ? QStringLiteral("즐겨찾기 해제") : QStringLiteral("즐겨찾기 추가"),
                QStringLiteral("favorite")},
               {QStringLiteral("최근 목록에서 삭제"), QStringLiteral("forget")}},
              [self](const QString& value) {
                  if (!self || !self->menu_) return;
                  auto chosen = self->menu_;
                  chosen(value);
              });
}

}  // namespace app
