#pragma once
// Device codes as the user types and reads them, and the tile of one recent
// device with its wallpaper image.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

namespace app {

// Without any white space (Unicode, so U+3000 and U+00A0 of Korean input
// methods go too) and without ASCII "-", upper-cased.
QString normalizeDeviceCode(const QString& text);
// Normalised; 9 characters as "123 456 789", 26 as groups of 5, 5, 5, 5 and 6
// joined by "-"; any other length ungrouped. Lengths count UTF-16 units.
QString displayDeviceCode(const QString& text);
// Nine digits not beginning with 0, or 26 characters of A-Z and 2-7, after
// normalising.
bool isAcceptedDeviceCode(const QString& normalized);

// "2024.03.07": the local date of whole seconds since 1970.
QString lastConnectedDate(std::int64_t secondsSinceEpoch);

inline constexpr qint64 kWallpaperFileLimit = 1 << 20;

// The image of a tile: a peer's cached wallpaper file, read once per path and
// revision off the GUI thread, or a placeholder whose tooltip says why.
class DeviceWallpaper : public QWidget {
public:
    // Reads the whole file at the path and calls `done` on the GUI thread
    // with its bytes, or nullopt when it cannot be read or is larger than
    // kWallpaperFileLimit. `done` may be called after the wallpaper is gone.
    using Reader = std::function<void(const QString& path, std::function<void(std::optional<QByteArray>)> done)>;
    // Replaces the reader of every wallpaper made later (tests); empty
    // restores the file reader.
    static void setReader(Reader reader);
    // The file reader (on a pool thread).
    static Reader fileReader();

    static constexpr char kNoImageText[] = "아직 공유된 기기 이미지가 없습니다";
    static constexpr char kLoadingText[] = "기기 이미지 불러오는 중";
    static constexpr char kReadFailedText[] = "저장된 기기 이미지를 읽지 못했습니다";
    static constexpr char kDecodeFailedText[] = "기기 이미지 형식을 읽지 못했습니다";

    DeviceWallpaper(QSize size, int radius, QWidget* parent = nullptr);
    ~DeviceWallpaper() override;

    // Starts a read when the path or the revision differs from the last
    // ones; nothing otherwise.
    void setSource(const QString& path, std::int64_t revision);
    const QImage& image() const noexcept { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void finishRead(std::uint64_t serial, std::optional<QByteArray> bytes);

    int radius_;
    std::optional<QString> path_;
    std::int64_t revision_ = 0;
    std::uint64_t serial_ = 0;
    QImage image_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One recent device: a row of the list or a card of the grid. Updated in
// place on every rebuild; the page recreates it only when its code or its
// mode changes.
class DeviceTile : public QFrame {
public:
    struct Data {
        QString code;  // the 26-character device code
        QString name;
        QString displayCode;
        std::int64_t lastConnected = 0;
        QString wallpaperPath;
        std::int64_t wallpaperRevision = 0;
        bool favorite = false;
    };
    using TapAction = std::function<void()>;
    using MenuAction = std::function<void(const QString& value)>;

    DeviceTile(const QString& code, bool listMode, QWidget* parent = nullptr);

    // Everything shown; a tap action that is empty disables the tap.
    void update(const Data& data, TapAction tap, MenuAction menu);
    const QString& code() const noexcept { return code_; }
    bool listMode() const noexcept { return listMode_; }
    DeviceWallpaper* wallpaper() const noexcept { return wallpaper_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void openMenu();

    QString code_;
    bool listMode_;
    Data data_;
    TapAction tap_;
    MenuAction menu_;
    DeviceWallpaper* wallpaper_;
    QWidget* tapTarget_;
    QLabel* name_;
    QLabel* displayCode_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* star_;
    QToolButton* menuButton_;
};

}  // namespace app
