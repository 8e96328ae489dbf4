/*
 * Builds the form-description documents in Chinese and English by joining raw JSON pieces with
 * shared fragments for tags and commands and a generated JavaScript validation function. The built
 * text wraps the top object in parentheses and holds a function value, so it is a JavaScript
 * expression rather than plain JSON. SchemaZh and SchemaEn each build their document on the first
 * call and return the same string afterwards.
 */
#include "services/schema.h"

#include <string>

namespace camdrv::services {

namespace {

// The pieces that stand more than once in a document. Each text is one form
// description: a JSON object, except for the one validation function.

const char* const kTagsZh = R"js({
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "name": {"type": "string", "title": "名称"},
            "id": {"type": "string", "title": "标识"}
          }
        }
      })js";

// This has the same shape as kTagsZh with English titles. The two must keep the same keys so that
// both documents describe the same data.
const char* const kTagsEn = R"js({
        "type": "array",
        "title": "Tags",
        "items": {
          "type": "object",
          "properties": {
            "name": {"type": "string", "title": "Name"},
            "id": {"type": "string", "title": "Tag Id"}
          }
        }
      })js";

// Each command's form items describe one parameter. The format value "" stands for the default
// input, and the enum and enum_title arrays pair by position. There is no English counterpart, and
// only the Chinese document inserts it, in both its driver and model sections.
const char* const kCommandsZh = R"js({
        "type": "array",
        "title": "指令",
        "items": {
          "type": "object",
          "properties": {
            "name": {"type": "string", "title": "名称"},
            "form": {
              "type": "array",
              "title": "表单项",
              "items": {
                "type": "object",
                "properties": {
                  "name": {"type": "string", "title": "参数名"},
                  "type": {
                    "type": "string",
                    "title": "数据类型",
                    "enum": ["string", "number", "boolean"],
                    "enum_title": ["字符串", "数字", "布尔型"]
                  },
                  "format": {
                    "type": "string",
                    "title": "表单类型",
                    "enum": ["", "date", "datetime", "email"],
                    "enum_title": ["默认", "日期选择器", "时间选择器", "电子邮件输入框"]
                  },
                  "enum": {"type": "array", "title": "选择项值", "items": {"type": "string"}},
                  "enum_title": {"type": "array", "title": "选择项文字", "items": {"type": "string"}},
                  "required": {"type": "boolean", "title": "是否必填"},
                  "default": {"type": "string", "title": "默认值"},
                  "mod": {"type": "number", "title": "缩放比例"},
                  "tagValue": {
                    "type": "object",
                    "title": "数值定义",
                    "properties": {
                      "minValue": {"type": "number", "title": "最小值"},
                      "maxValue": {"type": "number", "title": "最大值"},
                      "minRaw": {"type": "number", "title": "原始最小值"},
                      "maxRaw": {"type": "number", "title": "原始最大值"}
                    }
                  }
                }
              }
            },
            "ops": {"type": "array", "title": "指令", "items": {"type": "object", "properties": {}}}
          }
        }
      })js";

// The communication timeout must be greater than the collection interval.
std::string Validate(const char* message) {
  // The message is placed between single quotes without escaping, so it must not contain a single
  // quote or a backslash. The function rejects any value at or below settings.interval. For
  // example, with interval 60, both 60 and 59 return the message and 61 returns null. The loose !=
  // null also skips the check when interval is undefined.
  return std::string(
             "(v, vs) => {\n"
             "                  const interval = vs && vs.settings && vs.settings.interval;\n"
             "                  if (interval != null && v <= interval) {\n"
             "                    return '") +
         message +
         "';\n"
         "                  }\n"
         "                  return null;\n"
         "                }";
}

// The first raw piece is wrapped in std::string, so each + appends text instead of adding
// pointers. The raw strings are split wherever a shared fragment or the validator is inserted.
// Tags appear in the driver, model and device sections; commands appear in driver and model only.
std::string BuildZh() {
  return std::string(R"js(({
  "title": "监控用于配置摄像头",
  "key": "orvisto",
  "driver": {
    "properties": {
      "settings": {"type": "object", "title": "模型配置", "properties": {}},
      "tags": )js") +
         kTagsZh + R"js(,
      "commands": )js" +
         kCommandsZh + R"js(
    }
  },
  "model": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "模型配置",
        "properties": {
          "interval": {"type": "number", "title": "在线状态采集周期(s)", "description": "不填时默认60秒"},
          "network": {
            "type": "object",
            "title": "通讯监控参数",
            "properties": {
              "timeout": {
                "type": "number",
                "title": "通讯超时时间(s)",
                "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
              }
            },
            "form": [
              {
                "key": "timeout",
                "validate": )js" +
         Validate("需大于采集周期") + R"js(
              }
            ]
          }
        }
      },
      "tags": )js" +
         kTagsZh + R"js(,
      "commands": )js" +
         kCommandsZh + R"js(
    }
  },
  "device": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "设备配置",
        "properties": {
          "protocol": {"type": "string", "title": "播放协议", "enum": ["rtsp", "hls"], "enum_title": ["rtsp", "hls"]},
          "rtspUrl": {"type": "string", "title": "rtsp播放地址", "description": "摄像头固定的rtsp播放地址"},
          "rtspUrlSub": {"type": "string", "title": "rtsp播放地址(子码流)", "description": "摄像头固定的子码流rtsp播放地址"},
          "hlsUrl": {"type": "string", "title": "hls播放地址", "description": "摄像头固定的hls播放地址"}
        }
      },
      "tags": )js" +
         kTagsZh + R"js(
    }
  }
}))js";
}

// The English document has the same sections, but its driver and model carry tags and no commands.
std::string BuildEn() {
  return std::string(R"js(({
  "title": "Configure camera playback address",
  "key": "orvisto",
  "driver": {
    "properties": {
      "settings": {"type": "object", "title": "Device Setting", "properties": {}},
      "tags": )js") +
         kTagsEn + R"js(
    }
  },
  "model": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "Device Setting",
        "properties": {
          "interval": {
            "type": "number",
            "title": "Online status collection cycle(s)",
            "description": "Default 60 seconds when not filled in"
          },
          "network": {
            "type": "object",
            "title": "Communication monitoring parameters",
            "properties": {
              "timeout": {
                "type": "number",
                "title": "Communication timeout(s)",
                "description": "How long has it been since the instrument has uploaded any data? It is considered a communication failure and defaults to three times the cycle"
              }
            },
            "form": [
              {
                "key": "timeout",
                "validate": )js" +
         Validate("Need to be greater than the collection period") + R"js(
              }
            ]
          }
        }
      },
      "tags": )js" +
         kTagsEn + R"js(
    }
  },
  "device": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "Device Setting",
        "properties": {
          "protocol": {"type": "string", "title": "Stream Protocol", "enum": ["rtsp", "hls"], "enum_title": ["rtsp", "hls"]},
          "rtspUrl": {"type": "string", "title": "main stream rtsp url", "description": "Fixed RTSP playback address for camera"},
          "rtspUrlSub": {"type": "string", "title": "sub stream rtsp url", "description": "Camera fixed sub stream RTSP playback address"},
          "hlsUrl": {"type": "string", "title": "Hls stream address", "description": "Fixed HLS playback address for camera"}
        }
      },
      "tags": )js" +
         kTagsEn + R"js(
    }
  }
}))js";
}

}  // namespace

const std::string& SchemaZh() {
  // The string is allocated and never freed, so the reference stays valid even during static
  // destruction. Function-local static initialisation is thread-safe, so concurrent first calls
  // build it once.
  static const std::string* s = new std::string(BuildZh());
  return *s;
}

const std::string& SchemaEn() {
  // The same lifetime and first-call rules hold as for SchemaZh.
  static const std::string* s = new std::string(BuildEn());
  return *s;
}

}  // namespace camdrv::services
