// The setup window's texts, in UTF-8 for Qt.  The system's own texts are
// kept exactly as the window has always shown them; the ones that report a
// failure are ours.
#ifndef VARNGUARD_SETUP_SETUP_TEXTS_H_
#define VARNGUARD_SETUP_SETUP_TEXTS_H_

#include <string_view>

namespace varnguard::setup::texts {

// The title of every message box: the application's title.
inline constexpr std::string_view kAppTitle = "VarnguardSetup";

// The window's caption; like every text below, it is stored as UTF-8 for Qt, so this file must
// stay saved in UTF-8.
inline constexpr std::string_view kCaption = "OrlentaIIS防火墙";
inline constexpr std::string_view kLabel1 = "Orlenta IIS 防火墙系统VarnguardSetup";
// The first step's explanation: installing online, with the folders' NTFS permissions and the IIS
// configuration set automatically. kCmdSetup is the button that goes with it.
inline constexpr std::string_view kLabel2 =
    "第一步，在线安装软件，自动设置目录NTFS权限、IIS 配置...";
inline constexpr std::string_view kCmdSetup = "在线安装";
inline constexpr std::string_view kLabel5 = "→";
inline constexpr std::string_view kCmdResetIis = "重启 IIS";
// The second step's explanation: registering online and configuring the software, such as the
// keywords to filter.
inline constexpr std::string_view kLabel3 =
    "第二步，在线注册会员，配置软件，如，拦截过滤关键字等...";
// Head and Tail carry their own spaces (the one after Head and the one before Tail), so they are
// joined around another text without adding spacing.
inline constexpr std::string_view kLabel8Head = "请登陆 ";
inline constexpr std::string_view kLabel8Tail = " 登陆后设置关键字等系统设置";
inline constexpr std::string_view kLabel4 = "操作维护 -  从 IIS 里删除ISAPI过滤器、扩展或重新安装";
inline constexpr std::string_view kCmdAdd = "安装 - 安装防火墙软件到IIS里";
inline constexpr std::string_view kLabel6 = "重新在IIS 中安装设置ISAPI过滤器和扩展";
inline constexpr std::string_view kCmdDelete = "删除 - 从IIS里删除防火墙软件";
inline constexpr std::string_view kLabel7 = "将ISAPI过滤器和扩展从IIS 中删除";
inline constexpr std::string_view kCmdHomepage = "官方网站";
inline constexpr std::string_view kCmdExit = "关 闭";

// Message boxes.
inline constexpr std::string_view kOnly2003For2000 =
    "当前版本只能运行在 Windows 2003 系统\r\n\r\n"
    "如果希望运行在 Windows 2000，需要手动安装ISAPI过滤器，请联系我司客服人员";
inline constexpr std::string_view kNoXp =
    "当前版本只能运行在 Windows 2003 系统，不支持 Windows XP 系统！";
inline constexpr std::string_view kOtherSystem =
    "当前版本只能运行在 Windows 2003 系统，若是其它 Windows 系统，请选择相应版本";
// The "\r\n\r\n" leaves a blank line between the question and the warning that IIS is stopped and
// must be restarted afterwards.
inline constexpr std::string_view kAskInstall =
    "确定重新安装或配置系统和设置NTFS权限吗？\r\n\r\n"
    "系统将停止 IIS，操作完成后，请重启 IIS 以使设置生效！";
inline constexpr std::string_view kAskAdd6 =
    "确定在 IIS 6.0 里安装 Varnguard.dll 吗？安装后，系统会自动重启 IIS 6.0";
inline constexpr std::string_view kAskAdd7 =
    "确定在 IIS 7.0 里安装 Varnguard.dll 吗？安装后，系统会自动重启 IIS 7.0";
inline constexpr std::string_view kAskDelete6 =
    "确定从 IIS 6.0 里删除 Varnguard.dll 吗？删除后，系统会自动重启 IIS 6.0";
inline constexpr std::string_view kAskDelete7 =
    "确定从 IIS 7.0 里删除 Varnguard.dll 吗？删除后，系统会自动重启 IIS 7.0";
// The three texts above name Windows 2003 only; this one names both Server 2003 and 2008.
inline constexpr std::string_view kServer2003Or2008Only =
    "当前防火墙软件支持 Windows Server 2003 / 2008，若是其它操作系统请联系我司客服人员！";
inline constexpr std::string_view kAskReset = "确定重启IIS吗?";

}  // namespace varnguard::setup::texts

#endif  // VARNGUARD_SETUP_SETUP_TEXTS_H_
