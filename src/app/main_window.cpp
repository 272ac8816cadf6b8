/*
 * Builds the strings the desktop window shows or injects and picks its opening size. Each function
 * works only from its arguments and the constants, so nothing is kept between calls. The two
 * script builders are fmt templates: literal JavaScript braces are doubled, and both begin with
 * the same guard, which returns before anything is set up when the page sits inside a frame.
 */
#include "app/main_window.h"

#include <algorithm>

#include <fmt/format.h>

namespace keldaro::app {

std::string mainWindowTitle(int apiPort, int pagePort) {
  return fmt::format("{}{} | Web: {}]", kMainWindowTitleHead, apiPort, pagePort);
}

WindowDimensions mainWindowSize(int savedWidth, int savedHeight) {
  WindowDimensions size{savedWidth, savedHeight};
  // One bad side discards both, so a saved 1000 × 0 opens at 1200 × 800, not 1000 × 800. The
  // minimums then apply to each side alone: 500 × 900 becomes 640 × 900.
  if (size.width <= 0 || size.height <= 0) size = {1200, 800};
  size.width = std::max(size.width, 640);
  size.height = std::max(size.height, 480);
  return size;
}

std::string getFrontendURL(int pagePort) { return fmt::format("http://localhost:{}", pagePort); }

std::string asciiBanner(int apiPort, int pagePort, const std::string& mode, bool gpuDisabled) {
  const std::string rule = "  " + std::string(46, '=');
  // The arguments are numbered because the rule {0} and the page port {2} each appear twice.
  return fmt::format(
      "\n"
      "   K   E   L   D   A   R   O\n"
      "\n"
      "  SSH 多路复用远程连接管理平台\n"
      "\n"
      "  Keldaro 连接平台 - 桌面模式\n"
      "{0}\n"
      "\n"
      "  API 端口: {1}\n"
      "  Web 端口: {2}\n"
      "  运行模式: {3}\n"
      "  GPU 加速: {4}\n"
      "\n"
      "  服务状态: 运行中\n"
      "\n"
      "  访问地址: http://localhost:{2}\n"
      "\n"
      "{0}\n"
      "  关闭窗口将停止服务\n"
      "\n",
      rule, apiPort, pagePort, mode, gpuDisabled ? "已禁用 (RDP 模式)" : "已启用");
}

namespace {

// A frame of the front end (or one we may not even ask about) gets nothing.
constexpr char kTopOnly[] = "try{if(window.self!==window.top)return;}catch(e){return;}";

}  // namespace

// The guard goes in as an argument, which fmt copies verbatim, so its braces stay single while
// those of the template are doubled. The box ignores pointer events so that clicks reach the page
// beneath; nearness is therefore measured from mouse moves on the document, with a 10 px margin.
std::string statusOverlayScript(int apiPort, int pagePort) {
  return fmt::format(
      R"JS((function(){{{0}
var api={1},page={2};
function mount(){{
  if(!document.body)return;
  var box=document.createElement('div');
  box.id='keldaro-status-overlay';
  box.style.cssText='position:fixed;bottom:60px;right:20px;padding:6px 12px;background:rgba(30,30,30,0.7);color:#00ffcc;font-size:12px;font-family:monospace;border-radius:8px;box-shadow:0 4px 6px rgba(0,0,0,0.3);border:1px solid rgba(255,255,255,0.1);z-index:999999;user-select:none;-webkit-user-select:none;pointer-events:none;display:flex;flex-direction:column;gap:4px;backdrop-filter:blur(4px);-webkit-backdrop-filter:blur(4px);transition:opacity 0.3s ease,transform 0.3s ease;';
  var a=document.createElement('div');a.textContent='服务器API : http://localhost:'+api;
  var b=document.createElement('div');b.textContent='本页面: http://localhost:'+page;
  box.appendChild(a);box.appendChild(b);
  document.body.appendChild(box);
  document.addEventListener('mousemove',function(e){{
    var r=box.getBoundingClientRect(),m=10;
    var near=e.clientX>=r.left-m&&e.clientX<=r.right+m&&e.clientY>=r.top-m&&e.clientY<=r.bottom+m;
    box.style.opacity=near?'0.1':'1';
    box.style.transform=near?'scale(0.98)':'scale(1)';
  }});
}}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',mount);else mount();
}})();)JS",
      kTopOnly, apiPort, pagePort);
}

// Load and resize share one timer, and each schedule() cancels the pending one, so a drag with
// many resize events ends in a single post. The size is remembered before the post is sent, so a
// later event that finds the same size sends nothing.
std::string windowSizeScript(int apiPort) {
  return fmt::format(
      R"JS((function(){{{0}
var url='http://localhost:{1}/api/v1'+'/settings/main-window-size';
var lastW=0,lastH=0,timer=null;
function capture(){{
  timer=null;
  var w=window.outerWidth||0,h=window.outerHeight||0;
  if(w<100||h<100)return;
  if(w===lastW&&h===lastH)return;
  lastW=w;lastH=h;
  fetch(url,{{method:'POST',headers:{{'Content-Type':'application/json'}},body:JSON.stringify({{width:w,height:h}})}})
    .catch(function(e){{console.warn('[Keldaro] save main window size failed:',e);}});
}}
function schedule(ms){{if(timer)clearTimeout(timer);timer=setTimeout(capture,ms);}}
window.addEventListener('resize',function(){{schedule(400);}});
if(document.readyState==='complete')schedule(600);else window.addEventListener('load',function(){{schedule(600);}});
}})();)JS",
      kTopOnly, apiPort);
}

}  // namespace keldaro::app
