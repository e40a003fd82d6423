// The system's own texts of the registration tool.  This file is compiled
// with a GBK execution character set: the literals are GBK bytes.
#include "common/build_config.h"
#include "iiscmd/messages.h"

namespace varnguard::iiscmd {

std::string MessageText(Message message) {
  switch (message) {
    case Message::kFolderRight:
      return "设置C:\\的IIS_"
             "WPG读权限发生错误。请参考说明书，手动设置权限或联系我们的客服人员为你操作！";
    case Message::kFilter:
      return "在IIS 6.0 "
             "中安装过滤器时发生错误。过滤器可能已经被安装，请参考说明书，手动安装或联系我们的客服"
             "人员为你操作！";
    case Message::kRestrictionList:
      return "在IIS 6.0 中安装 Varnguard.dll 扩展文件发生错误 - 3\n\n"
             "可能被重复安装，请参考说明书，手动安装或联系我们的客服人员为你操作！";
    case Message::kScriptMap:
      return "在IIS 6.0 中安装 Varnguard.dll 扩展文件发生错误 - 4\n\n"
             "可能被重复安装，请参考说明书，手动安装或联系我们的客服人员为你操作！";
    case Message::kCommand:
      return "命令错误\n\n若有疑问或问题，请联系我们的客服人员！\n官方站点 " +
             std::string(build::kVendorWebAddress);
  }
  return {};
}

}  // namespace varnguard::iiscmd
