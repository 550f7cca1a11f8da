#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "serial/SerialDevice.h"

namespace kelvane {

// The operations the link needs from one kind of serial device. Every kind
// keeps the same promises: Read never waits and returns data bytes only;
// Write returns when the bytes have left the far end of the line (by the
// line's clock: across a network, an estimate); Drain returns once they
// certainly have, whatever the way there did to them; SetSpeed applies after
// the bytes written before it have left; Shutdown may come from another
// thread while Read or Write runs, makes every later call fail and lets the
// bytes already written go out.
class ILineDevice {
 public:
  virtual ~ILineDevice() = default;
  virtual bool SetSpeed(uint32_t baud) = 0;
  virtual uint32_t Speed() const = 0;
  virtual int Queued() const = 0;
  virtual int Read(uint8_t* buf, int max) = 0;
  virtual int Write(const uint8_t* buf, int n) = 0;
  // False when the line went away or was shut down, or the far end never
  // confirmed (bounded).
  virtual bool Drain() = 0;
  virtual void Shutdown() = 0;
  virtual bool IsShutDown() const = 0;
  virtual int InputFd() const = 0;
};

// A port name of a network serial port: rfc2217://HOST:PORT.
bool IsNetworkPort(const std::string& name);

// The device of one connection: a local terminal device, or a serial port on
// another machine reached over the network, chosen by the port's name. The
// operations are those of ILineDevice (see there); before a successful Open
// they fail as on a device that went away.
class CLineDevice {
 public:
  CLineDevice() = default;
  CLineDevice(const CLineDevice&) = delete;
  CLineDevice& operator=(const CLineDevice&) = delete;

  // Opens the device the name stands for, at 9600 bit/s 8N1, no flow
  // control, DTR and RTS off. On failure returns false and fills failure/reason.
  // abortFd (when >= 0) ends the waits of a network port's open once it is
  // readable (OpenFailure::Interrupted); a local device never waits.
  bool Open(const std::string& name, OpenFailure* failure, std::string* reason, int abortFd = -1);

  bool SetSpeed(uint32_t baud) { return impl_ && impl_->SetSpeed(baud); }
  uint32_t Speed() const { return impl_ ? impl_->Speed() : 0; }
  int Queued() const { return impl_ ? impl_->Queued() : -1; }
  int Read(uint8_t* buf, int max) { return impl_ ? impl_->Read(buf, max) : -1; }
  int Write(const uint8_t* buf, int n) { return impl_ ? impl_->Write(buf, n) : 0; }
  bool Drain() { return impl_ && impl_->Drain(); }
  void Shutdown() {
    if (impl_) impl_->Shutdown();
  }
  bool IsShutDown() const { return impl_ && impl_->IsShutDown(); }
  int InputFd() const { return impl_ ? impl_->InputFd() : -1; }

 private:
  // Set once by Open, before any worker thread sees this device.
  std::unique_ptr<ILineDevice> impl_;
};

}  // namespace kelvane
