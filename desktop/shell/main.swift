// The Velmor desktop shell: one window showing velmor's local app. It starts
// `velmor ui` as its child with VELMOR_EXIT_WITH_PARENT=1 and keeps the
// child's standard input open; when the shell quits, the pipe closes and the
// server ends itself. If another velmor already serves the port, the child
// cannot bind and exits, and the window shows the running one instead.
import Cocoa
import WebKit

let port = ProcessInfo.processInfo.environment["VELMOR_PORT"].flatMap { UInt16($0) } ?? 8787
let base = URL(string: "http://127.0.0.1:\(port)")!

final class AppDelegate: NSObject, NSApplicationDelegate, WKNavigationDelegate, WKUIDelegate {
  var window: NSWindow!
  var web: WKWebView!
  var server: Process?
  let parentPipe = Pipe()

  func applicationDidFinishLaunching(_ notification: Notification) {
    buildMenu()
    let config = WKWebViewConfiguration()
    web = WKWebView(frame: .zero, configuration: config)
    web.navigationDelegate = self
    web.uiDelegate = self
    window = NSWindow(contentRect: NSRect(x: 0, y: 0, width: 1280, height: 820),
                      styleMask: [.titled, .closable, .miniaturizable, .resizable],
                      backing: .buffered, defer: false)
    window.title = "Velmor"
    window.contentView = web
    window.center()
    window.setFrameAutosaveName("VelmorMain")
    window.makeKeyAndOrderFront(nil)
    web.loadHTMLString("<body style='font:15px -apple-system;color:#888;padding:40px'>Starting velmor…</body>",
                       baseURL: nil)
    startServer()
    waitForServer(attempts: 150)
  }

  func startServer() {
    let helper = Bundle.main.bundleURL.appendingPathComponent("Contents/Helpers/velmor")
    let process = Process()
    process.executableURL = helper
    process.arguments = ["ui", "--port", String(port)]
    var env = ProcessInfo.processInfo.environment
    env["VELMOR_EXIT_WITH_PARENT"] = "1"
    process.environment = env
    process.currentDirectoryURL = FileManager.default.homeDirectoryForCurrentUser
    process.standardInput = parentPipe
    do {
      try process.run()
      server = process
    } catch {
      NSLog("velmor: could not start \(helper.path): \(error)")
    }
  }

  // Polls the status route every 100 ms until the server answers, then
  // shows the app; after `attempts` polls it shows what went wrong.
  func waitForServer(attempts: Int) {
    var request = URLRequest(url: base.appendingPathComponent("api/status"))
    request.timeoutInterval = 1
    URLSession.shared.dataTask(with: request) { _, response, _ in
      DispatchQueue.main.async {
        if (response as? HTTPURLResponse) != nil {
          self.web.load(URLRequest(url: base.appendingPathComponent("desktop")))
        } else if attempts > 0 {
          DispatchQueue.main.asyncAfter(deadline: .now() + 0.1) { self.waitForServer(attempts: attempts - 1) }
        } else {
          self.web.loadHTMLString(
            "<body style='font:15px -apple-system;padding:40px'>velmor did not start on port \(port). "
              + "Run <code>velmor ui</code> in a terminal to see why.</body>", baseURL: nil)
        }
      }
    }.resume()
  }

  // Links that leave the local app open in the person's browser.
  func webView(_ webView: WKWebView, decidePolicyFor action: WKNavigationAction,
               decisionHandler: @escaping (WKNavigationActionPolicy) -> Void) {
    if let url = action.request.url, let host = url.host, host != "127.0.0.1", host != "localhost",
       url.scheme == "http" || url.scheme == "https" {
      NSWorkspace.shared.open(url)
      decisionHandler(.cancel)
      return
    }
    decisionHandler(.allow)
  }

  // window.open and target=_blank go to the browser too.
  func webView(_ webView: WKWebView, createWebViewWith configuration: WKWebViewConfiguration,
               for action: WKNavigationAction, windowFeatures: WKWindowFeatures) -> WKWebView? {
    if let url = action.request.url { NSWorkspace.shared.open(url) }
    return nil
  }

  func call(_ script: String) { web.evaluateJavaScript("window.velmor && velmor.\(script)", completionHandler: nil) }
  @objc func openSettings() { call("openSettings()") }
  @objc func newSession() { call("newSession()") }
  @objc func focusComposer() { call("focusComposer()") }
  @objc func toggleLive() { call("toggleLive()") }
  @objc func toggleSessions() { call("toggleSessions()") }
  @objc func reload() { web.reload() }

  func buildMenu() {
    let main = NSMenu()
    func submenu(_ title: String, _ items: [NSMenuItem]) {
      let holder = NSMenuItem(title: title, action: nil, keyEquivalent: "")
      let menu = NSMenu(title: title)
      items.forEach { menu.addItem($0) }
      holder.submenu = menu
      main.addItem(holder)
    }
    func item(_ title: String, _ action: Selector?, _ key: String,
              _ modifiers: NSEvent.ModifierFlags = .command) -> NSMenuItem {
      let entry = NSMenuItem(title: title, action: action, keyEquivalent: key)
      entry.keyEquivalentModifierMask = modifiers
      return entry
    }
    submenu("Velmor", [
      item("Settings…", #selector(openSettings), ","),
      .separator(),
      item("Hide Velmor", #selector(NSApplication.hide(_:)), "h"),
      item("Quit Velmor", #selector(NSApplication.terminate(_:)), "q"),
    ])
    submenu("File", [
      item("New Session", #selector(newSession), "n"),
      item("Message", #selector(focusComposer), "l"),
    ])
    submenu("Edit", [
      item("Undo", Selector(("undo:")), "z"),
      item("Redo", Selector(("redo:")), "z", [.command, .shift]),
      .separator(),
      item("Cut", #selector(NSText.cut(_:)), "x"),
      item("Copy", #selector(NSText.copy(_:)), "c"),
      item("Paste", #selector(NSText.paste(_:)), "v"),
      item("Select All", #selector(NSText.selectAll(_:)), "a"),
    ])
    submenu("View", [
      item("Sessions", #selector(toggleSessions), "s", [.command, .shift]),
      item("Live View", #selector(toggleLive), "l", [.command, .shift]),
      .separator(),
      item("Reload", #selector(reload), "r"),
    ])
    submenu("Window", [
      item("Minimize", #selector(NSWindow.performMiniaturize(_:)), "m"),
      item("Close", #selector(NSWindow.performClose(_:)), "w"),
    ])
    NSApp.mainMenu = main
  }

  func applicationShouldTerminateAfterLastWindowClosed(_ sender: NSApplication) -> Bool { true }

  func applicationWillTerminate(_ notification: Notification) {
    // Closing the pipe is the signal the server watches for.
    try? parentPipe.fileHandleForWriting.close()
    guard let server = server else { return }
    let deadline = Date().addingTimeInterval(3)
    while server.isRunning && Date() < deadline { Thread.sleep(forTimeInterval: 0.05) }
    if server.isRunning { server.terminate() }
  }
}

let app = NSApplication.shared
let delegate = AppDelegate()
app.delegate = delegate
app.setActivationPolicy(.regular)
app.activate(ignoringOtherApps: true)
app.run()
