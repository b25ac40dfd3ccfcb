// Owns the heartbeat and the tank angle report. Everything here runs on the
// heartbeat thread, which is also the only user of the I2C bus after
// start-up and the only writer of ip_address, temperature and the version
// buffer it reads; the topic names are fixed at start-up. Publishing goes
// through publish.h, whose guard keeps a publish and the MQTT thread's
// client rebuild apart.
#include "heartbeat.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>

#include "alarm.h"
#include "fileopen.h"
#include "gpio_common.h"
#include "holders.h"
#include "log.h"
#include "publish.h"
#include "seams.h"
#include "softiic.h"

int heartbeat_count = 0;
int message = 0;
const char *glat = nullptr;
const char *glon = nullptr;
namespace {

// A converter input in volts, through its seam (seams.h).
float adc_channel(int channel) {
  return seams.adc_channel ? seams.adc_channel(channel) : ads1115_read_channel(channel);
}

// A member whose text is null is left out; the others keep their order.
bool add_text(cJSON *object, const char *name, const char *text) {
  if (!text) return true;
  return cJSON_AddStringToObject(object, name, text) != nullptr;
}

}  // namespace

void heartbeat_send() {
  float volts = INA226_readBusVoltage();
  float amps = INA226_readCurrent();
  // A power monitor at 0.5 V or less is taken as absent or unpowered: the
  // converter's channels 0 and 1 measure the supply instead. (A reading
  // that is not a number is not "0.5 V or less".)
  if (volts <= 0.5f) {
    const float ch0 = adc_channel(0);
    const float ch1 = adc_channel(1);
    volts = ch0 * 5.0f / 2.0f;
    amps = (ch1 * 5.0f / 2.0f - volts) * 100.0f;
  }
  char v_text[24];
  char i_text[24];
  std::snprintf(v_text, sizeof v_text, "%.2f", volts);
  std::snprintf(i_text, sizeof i_text, "%.2f", amps);

  alarm_control(volts);
  const char *version = program_version();
  if (heat_tem() != 0) my_zlog_debug("获取cpu温度失败");
  message = MSG_HEARTBEAT;
  topic_middle_value();

  JsonPtr body(cJSON_CreateObject());
  if (!body) return;
  if (!add_text(body.get(), "ip", ip_address) || !add_text(body.get(), "ID", TOPIC) ||
      !add_text(body.get(), "V", v_text) || !add_text(body.get(), "I", i_text) ||
      !add_text(body.get(), "Tem", temperature) || !add_text(body.get(), "N", glat) ||
      !add_text(body.get(), "E", glon) || !add_text(body.get(), "version", version))
    return;
  JsonPtr root(mqtt_envelope(message, body.release()));
  if (!root) return;
  JsonText text(cJSON_PrintUnformatted(root.get()));
  if (!text) return;
  my_zlog_debug("%s", text.get());
  // Results not examined: a lost heartbeat is followed by the next one.
  (void)mqtt_publish_text(TOPIC2, text.get());
  (void)mqtt_publish_text(TOPIC3, text.get());
}

// Publishes the turret angle on "dev_rtinfo/<ID>" when ADC channel 2 reads
// above 0 V.
static void angle_mqtt_send() {
  const float volts = adc_channel(2);
  if (!(volts > 0.0f)) return;  // 0 V, below, or not a number: nothing sent
  const float degrees = volts * 360.0f / 5.0f;
  topic_middle_value();
  char topic[32];
  std::snprintf(topic, sizeof topic, "dev_rtinfo/%s", TOPIC3);
  // Two decimals, halves away from zero.
  const double angle = static_cast<double>(std::roundf(degrees * 100.0f)) / 100.0;

  JsonPtr root(cJSON_CreateObject());
  if (!root || !cJSON_AddStringToObject(root.get(), "type", "tank_angle") ||
      !cJSON_AddNumberToObject(root.get(), "angle", angle))
    return;
  JsonText text(cJSON_PrintUnformatted(root.get()));
  if (!text) return;
  my_zlog_debug("%s", text.get());
  (void)mqtt_publish_text(topic, text.get());
}

void mqtt_wirte() {
  if (heartbeat_count > 29) heartbeat_send();
  const model_row *m = active_model();
  if (m && m->reports_angle) angle_mqtt_send();
}
