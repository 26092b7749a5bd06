// SPDX-License-Identifier: MIT
// The end of the session as a window's close: the signals by which a desktop session,
// a service manager or a terminal ends a program, taken on the UI thread.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace fw {

// While it exists, SIGTERM (a desktop session or a service manager ending the program),
// SIGHUP (its terminal closed) and SIGINT (Ctrl+C in it) no longer end the program at
// once: the first of them runs `onEnd` on the UI thread, in whatever event loop runs
// there (a message box's included), so that the program ends as when its window closes.
// A second signal of the same kind ends the program as it would have without this (a
// program that no longer answers is not kept alive). One at a time; the signals' earlier
// handling comes back when it is destroyed.
class SessionEnd : public QObject {
  public:
    explicit SessionEnd(std::function<void()> onEnd, QObject* parent = nullptr);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // Whether the signals are caught (false when the system gave no pipe for them).
    bool IsActive() const { return notifier_ != nullptr; }

  private:
    void OnSignal();

    std::function<void()> onEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ended_ = false;
};

} // namespace fw
