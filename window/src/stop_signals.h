// SIGTERM and SIGINT as an event of the window's loop. The handler only
// records the request (intake::RequestStop) and writes a byte to a pipe; the
// window's loop reads it when it is free, which is never in the middle of a
// pass, so the program ends at a safe point. A second signal of the same kind
// ends the program at once, as without a handler: what a pass leaves half
// done then is finished by the batch journal at the next start.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace window {

class StopSignals : public QObject {
 public:
  // One at a time per process; `onStop` runs on the window's thread.
  explicit StopSignals(std::function<void()> onStop, QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> onStop_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace window
