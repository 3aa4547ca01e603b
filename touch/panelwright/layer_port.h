/*
 * Forwards the tool's I2C port calls to the shared I2C layer, passing results back unchanged. One
 * transport object carries the state from choosing a node through open, transfers and close.
 */
#pragma once
// The controller's node through the shared I2C layer.

#include "i2c_discovery.h"
#include "panelwright.h"

namespace panelwright {

class LayerPort final : public I2cPort {
 public:
  explicit LayerPort(i2cdiscovery::Layer& layer) : layer_(layer), transport_(layer) {}

  int choose_device(const std::string& given_path) override {
    follow_debug_log();
    // An empty path is passed on as a null pointer, which tells the layer that no node was given.
    return i2cdiscovery::orv_i2c_choose_device(transport_, given_path.empty() ? nullptr : given_path.c_str());
  }
  int open() override {
    follow_debug_log();
    return i2cdiscovery::orv_i2c_open(transport_);
  }
  int close() override { return i2cdiscovery::orv_i2c_close(transport_); }
  int write(const std::uint8_t* buf, std::size_t len) override {
    return i2cdiscovery::orv_i2c_write(transport_, buf, len);
  }
  int read(const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf, std::size_t rlen) override {
    return i2cdiscovery::orv_i2c_read(transport_, wbuf, wlen, rbuf, rlen);
  }
  int rebind(std::uint32_t vendor, std::uint32_t product) override {
    follow_debug_log();
    return i2cdiscovery::orv_rebind_driver(layer_, vendor, product);
  }

 private:
  // Copied on each such call, because option parsing may set debug_log after this port was built.
  void follow_debug_log() { layer_.verbose = debug_log != 0; }

  i2cdiscovery::Layer& layer_;
  i2cdiscovery::OrvTransport transport_;
};

}  // namespace panelwright
