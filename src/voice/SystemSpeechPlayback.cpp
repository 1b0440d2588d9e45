/*
 * Plays a local file with QMediaPlayer and reduces the player's status and error signals to a
 * single ended(). Both handlers lead to end(), where m_done lets only the first outcome through;
 * stop() sets the same flag to silence the rest. Neither flag is set back, so an object serves one
 * reading.
 */
#include "voice/SpeechPlayback.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

namespace nimbra {

namespace {

class SystemSpeechPlayback final : public SpeechPlayback {
public:
    SystemSpeechPlayback()
    {
        m_player.setAudioOutput(&m_output);
        connect(&m_player, &QMediaPlayer::mediaStatusChanged, this,
                [this](QMediaPlayer::MediaStatus status) {
                    // Buffering counts as having begun, which makes a later failure interrupted
                    // instead of couldNotPlay.
                    if (status == QMediaPlayer::BufferedMedia
                        || status == QMediaPlayer::BufferingMedia)
                        m_began = true;
                    else if (status == QMediaPlayer::EndOfMedia)
                        end(Outcome::finished);
                    else if (status == QMediaPlayer::InvalidMedia)
                        end(m_began ? Outcome::interrupted : Outcome::couldNotPlay);
                });
        connect(&m_player, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error error, const QString &) {
                    if (error != QMediaPlayer::NoError)
                        end(m_began ? Outcome::interrupted : Outcome::couldNotPlay);
                });
    }

    bool start(const QString &file, float rate) override
    {
        if (!QFileInfo(file).isReadable())
            return false;
        m_player.setSource(QUrl::fromLocalFile(file));
        m_player.setPlaybackRate(qreal(rate));
        m_player.play();
        // Loading can go on after setSource() returns, so a failure found later is reported
        // through ended().
        return m_player.error() == QMediaPlayer::NoError;
    }

    void stop() override
    {
        // Set before the player stops, because stopping can raise status signals that would
        // otherwise reach end().
        m_done = true;
        m_player.stop();
    }

private:
    void end(Outcome outcome)
    {
        if (m_done)
            return;
        // Set before emitting, so a further player signal raised while a receiver runs cannot
        // report a second outcome.
        m_done = true;
        emit ended(outcome);
    }

    QAudioOutput m_output; // before the player, which uses it until it goes
    QMediaPlayer m_player;
    bool m_began = false;
    bool m_done = false;
};

} // namespace

std::unique_ptr<SpeechPlayback> makeSystemSpeechPlayback()
{
    return std::make_unique<SystemSpeechPlayback>();
}

} // namespace nimbra
