/*
 * Chooses the device behind a CLineDevice by the port's name. Names that start with the RFC 2217
 * scheme open a CRfc2217Device. Every other name opens a CLocalLineDevice, which forwards each
 * call to a CSerialDevice. impl_ is set only after the chosen device has opened, so a failed Open
 * leaves the object unopened and Open may be tried again; an Open on a device that is already open
 * is refused.
 */
#include "serial/LineDevice.h"

#include "serial/Rfc2217Device.h"

namespace kelvane {
namespace {

// The terminal device of this machine behind the common operations.
class CLocalLineDevice final : public ILineDevice {
 public:
  bool Open(const std::string& path, OpenFailure* failure, std::string* reason) {
    return dev_.Open(path, failure, reason);
  }
  bool SetSpeed(uint32_t baud) override { return dev_.SetSpeed(baud); }
  uint32_t Speed() const override { return dev_.Speed(); }
  int Queued() const override { return dev_.Queued(); }
  int Read(uint8_t* buf, int max) override { return dev_.Read(buf, max); }
  int Write(const uint8_t* buf, int n) override { return dev_.Write(buf, n); }
  // Every Write has drained (tcdrain) before it returned.
  bool Drain() override { return !dev_.IsShutDown(); }
  void Shutdown() override { dev_.Shutdown(); }
  bool IsShutDown() const override { return dev_.IsShutDown(); }
  int InputFd() const override { return dev_.InputFd(); }

 private:
  CSerialDevice dev_;
};

}  // namespace

bool IsNetworkPort(const std::string& name) { return name.rfind(kRfc2217Scheme, 0) == 0; }

bool CLineDevice::Open(const std::string& name, OpenFailure* failure, std::string* reason, int abortFd) {
  if (impl_) {
    if (failure) *failure = OpenFailure::Other;
    if (reason) *reason = "the device is open already";
    return false;
  }
  if (IsNetworkPort(name)) {
    auto net = std::make_unique<CRfc2217Device>();
    // Only the network open receives abortFd; the local open takes none.
    if (!net->Open(name, failure, reason, abortFd)) return false;
    impl_ = std::move(net);
  } else {
    auto local = std::make_unique<CLocalLineDevice>();
    if (!local->Open(name, failure, reason)) return false;
    impl_ = std::move(local);
  }
  return true;
}

}  // namespace kelvane
