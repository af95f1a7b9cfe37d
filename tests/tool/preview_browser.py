#!/usr/bin/python3
"""kelto preview in a real browser: headless Chromium driven by Selenium.

Starts `kelto preview` on a synthetic photo large enough to be scaled down
and on a JPEG with metadata, then checks, as a person would see it: the page
loads and shows apply's result at the size shown (the tool's area resize,
redone here in numpy), a slider moved by the keyboard changes the picture to
apply's result with the new setting, Save writes the very bytes of the
command line the page shows, an existing file is replaced only when the
confirmation is accepted, and the server refuses requests without the key
or with another Host, and listens on 127.0.0.1 alone. A screenshot of the
page is written to the folder given (--artefacts).

usage: preview_browser.py KELTO JPEG WORKDIR [--artefacts DIR] [--photo-size WxH]
Exits 77 (skipped) where Chromium, its driver or Selenium is missing.
"""
import argparse
import base64
import http.client
import math
import os
import shlex
import shutil
import subprocess
import sys
import time

import numpy as np

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.webdriver.support import expected_conditions
except ImportError:
    print("SKIP: python3-selenium is not installed (scripts/deps.sh installs it)")
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
DRIVER = "/usr/bin/chromedriver"


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok:", message)


# --- pictures ------------------------------------------------------------

def write_pam(path, rgb):
    height, width, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" % (width, height))
        f.write(rgb.astype(np.uint8).tobytes())


def read_pam(path):
    data = open(path, "rb").read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    width, height, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return np.frombuffer(data[end:], np.uint8).reshape(height, width, depth)


def synthetic_photo(width, height, seed):
    """A photo-like picture: dark and bright regions, gradients and grain."""
    print("synthetic photo seed", seed)
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    u, v = x / width, y / height
    base = 40 + 150 * np.exp(-((u - 0.65) ** 2 + (v - 0.35) ** 2) * 6)
    shade = base * (0.55 + 0.45 * np.sin(u * 9.0) * np.cos(v * 5.0)) + 25 * v
    rgb = np.stack([shade * 1.05, shade * 0.95, shade * 0.8 + 20 * u], axis=-1)
    rgb += rng.normal(0, 4, rgb.shape)
    return np.clip(np.round(rgb), 0, 255).astype(np.uint8)


def spans(source, target):
    step = source / target
    result = []
    for i in range(target):
        begin, end = i * step, (i + 1) * step
        first = int(begin)
        last = min(source - 1, int(math.ceil(end)) - 1)
        weights = [max(0.0, min(end, s + 1.0) - max(begin, float(s))) / step
                   for s in range(first, last + 1)]
        result.append((first, weights))
    return result


def resize_area(image, width, height):
    """The tool's area resize, operation for operation in doubles: columns
    first, then rows, each sum taken in the same order."""
    src = image.astype(np.float64)
    across = np.zeros((src.shape[0], width, src.shape[2]))
    for x, (first, weights) in enumerate(spans(src.shape[1], width)):
        total = np.zeros((src.shape[0], src.shape[2]))
        for k, w in enumerate(weights):
            total = total + w * src[:, first + k, :]
        across[:, x, :] = total
    out = np.zeros((height, width, src.shape[2]))
    for y, (first, weights) in enumerate(spans(src.shape[0], height)):
        total = np.zeros((width, src.shape[2]))
        for k, w in enumerate(weights):
            total = total + w * across[first + k]
        out[y] = total
    low = np.floor(out)
    rounded = low + (out - low >= 0.5)  # lround: halves away from zero
    return np.clip(rounded, 0, 255).astype(np.uint8)


# --- the server ------------------------------------------------------------

def start_preview(kelto, photos, out_dir):
    process = subprocess.Popen([kelto, "preview", "--out-dir", out_dir] + photos,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "http://" not in line:
        process.kill()
        fail("kelto preview printed no address: %r %r" % (line, process.stderr.read()))
    address = line.split("open ", 1)[1].strip()
    return process, address


def request(port, path, host=None, cookie=None, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.putrequest(method, path, skip_host=True)
    connection.putheader("Host", host or "127.0.0.1:%d" % port)
    if cookie:
        connection.putheader("Cookie", cookie)
    connection.putheader("Content-Length", "0")
    connection.endheaders()
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def listening_addresses(port):
    """The local addresses of sockets listening on `port`, from /proc."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            address, port_hex = fields[1].rsplit(":", 1)
            if int(port_hex, 16) == port and fields[3] == "0A":  # LISTEN
                found.append((table, address))
    return found


def security_checks(port, token):
    print("-- security checks on port", port)
    cases = [
        ("no key", "/", None, None, 403),
        ("no key, an API", "/api/session", None, None, 403),
        ("a wrong key", "/?token=" + "0" * len(token), None, None, 403),
        ("a key one character short", "/?token=" + token[:-1], None, None, 403),
        ("another Host (DNS rebinding)", "/?token=" + token, "attacker.example:%d" % port, None, 403),
        ("another port in Host", "/?token=" + token, "127.0.0.1:%d" % (port + 1), None, 403),
        ("Host without a port", "/?token=" + token, "127.0.0.1", None, 403),
        ("the key", "/?token=" + token, None, None, 200),
        ("localhost", "/?token=" + token, "localhost:%d" % port, None, 200),
        ("the key's cookie", "/api/session", None, "kelto_token_%d=%s" % (port, token), 200),
        ("a wrong cookie", "/api/session", None, "kelto_token_%d=x%s" % (port, token[1:]), 403),
        ("another port's cookie", "/api/session", None, "kelto_token_%d=%s" % (port + 1, token), 403),
    ]
    for name, path, host, cookie, expected in cases:
        status, body = request(port, path, host, cookie)
        print("   %-32s -> %d %s" % (name, status, body[:70].decode("utf-8", "replace").strip() if status != 200 else ""))
        check(status == expected, "%s gets %d" % (name, expected))
    cookie = "kelto_token_%d=%s" % (port, token)
    bad = [
        ("/api/render?photo=7&width=100&height=100&view=before", "photo"),
        ("/api/render?photo=-1&width=100&height=100&view=before", "photo"),
        ("/api/render?photo=0&width=0&height=100&view=before", "width"),
        ("/api/render?photo=0&width=100000&height=100&view=before", "width"),
        ("/api/render?photo=0&width=100&height=100&preset=natural&kernel=kelto01&strength=nan&colour=1&blocks=8", "strength"),
        ("/api/render?photo=0&width=100&height=100&preset=natural&kernel=kelto01&strength=0.5&colour=9&blocks=8", "colour"),
        ("/api/render?photo=0&width=100&height=100&preset=natural&kernel=../../x&strength=0.5&colour=1&blocks=8", "kernel"),
        ("/api/render?photo=0&width=100&height=100&preset=nosuch&kernel=kelto01&strength=0.5&colour=1&blocks=8", "preset"),
        ("/api/render?photo=0&width=100&height=100&preset=natural&kernel=kelto01&strength=0.5&colour=1&blocks=65", "blocks"),
        ("/api/render?photo=0&photo=1&width=100&height=100&view=before", "more than once"),
        ("/api/render?photo=0&width=100&height=100&view=" + "x" * 100, "longer than"),
        ("/api/crop?photo=0&x=999999&y=0&width=10&height=10&view=before", "outside"),
    ]
    for path, word in bad:
        status, body = request(port, path, cookie=cookie)
        text = body.decode("utf-8", "replace")
        print("   %-40s -> %d %s" % (path[:40], status, text.strip()))
        check(status == 400 and word in text, "a bad %s gets a 400 that says what was wrong" % word)
    status, body = request(port, "/api/save?photo=0&preset=natural&kernel=kelto01&strength=0.5&colour=1&blocks=8&replace=2",
                           cookie=cookie, method="POST")
    check(status == 400, "Save with a bad replace value gets a 400")
    status, _ = request(port, "/etc/passwd", cookie=cookie)
    check(status == 404, "a path outside the page gets a 404")
    status, _ = request(port, "/api/save?photo=0", cookie=cookie, method="GET")
    check(status == 404, "Save by GET is refused")
    listening = listening_addresses(port)
    print("   listening sockets on port %d: %s" % (port, listening))
    check(listening == [("/proc/net/tcp", "0100007F")], "the server listens on 127.0.0.1 only")


# --- the browser ---------------------------------------------------------

def browser(profile):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-dev-shm-usage", "--window-size=1400,900",
                 "--force-device-scale-factor=1", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def wait_render(driver, after):
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script("return window.kelto.renders > arguments[0] && "
                                   "document.getElementById('busy').hidden", after))
    return driver.execute_script("return window.kelto")


def canvas_pixels(driver):
    data = driver.execute_script("""
        const c = document.getElementById('after');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = '';
        for (let i = 0; i < d.length; i += 32768) s += String.fromCharCode.apply(null, d.subarray(i, i + 32768));
        return [c.width, c.height, btoa(s)];""")
    width, height, encoded = data
    return np.frombuffer(base64.b64decode(encoded), np.uint8).reshape(height, width, 4)


def apply_as_shown(kelto, command, output):
    """Runs the command line the page shows, writing `output` instead."""
    words = shlex.split(command)
    check(words[:2] == ["kelto", "apply"], "the page shows a kelto apply command: " + command)
    subprocess.run([kelto] + words[1:-1] + [output], check=True)


def expected_view(kelto, command, workdir, width, height):
    out = os.path.join(workdir, "expected.pam")
    if os.path.exists(out):
        os.remove(out)
    apply_as_shown(kelto, command, out)
    full = read_pam(out)[:, :, :3]
    return full if (full.shape[1], full.shape[0]) == (width, height) else resize_area(full, width, height)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kelto")
    parser.add_argument("jpeg")
    parser.add_argument("workdir")
    parser.add_argument("--artefacts")
    parser.add_argument("--photo-size", default="2400x1600")
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    args = parser.parse_args()
    if CHROMIUM is None or not os.path.exists(DRIVER):
        print("SKIP: chromium and chromium-driver are not installed (scripts/deps.sh installs them)")
        return 77
    kelto = os.path.abspath(args.kelto)
    workdir = os.path.abspath(args.workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    width, height = (int(v) for v in args.photo_size.split("x"))
    big = os.path.join(workdir, "scene.pam")
    write_pam(big, synthetic_photo(width, height, args.seed))
    jpeg = os.path.join(workdir, "rocket.jpg")
    shutil.copy(args.jpeg, jpeg)
    exiftool = shutil.which("exiftool")
    if exiftool:  # metadata for Save to keep
        subprocess.run([exiftool, "-q", "-overwrite_original", "-Make=Kelto Test", "-Model=Preview",
                        "-XMP-dc:Title=Launch pad", jpeg], check=True)
    out_dir = os.path.join(workdir, "saved")

    process, address = start_preview(kelto, [big, jpeg], out_dir)
    driver = None
    try:
        port = int(address.split(":")[2].split("/")[0])
        token = address.split("token=")[1]
        check(address.startswith("http://127.0.0.1:"), "the address is on 127.0.0.1: " + address)
        security_checks(port, token)

        print("-- the page")
        driver = browser(os.path.join(workdir, "profile"))
        driver.get(address)
        stats = wait_render(driver, 0)
        check(stats["errors"] == 0, "the page loads and renders without an error")
        check("token" not in driver.current_url, "the key leaves the address bar once in the cookie")
        shown = stats["last"]
        check(shown["width"] < width, "the photo is scaled down to the window (%dx%d of %dx%d)"
              % (shown["width"], shown["height"], width, height))
        first = canvas_pixels(driver)
        want = expected_view(kelto, shown["command"], workdir, shown["width"], shown["height"])
        check(np.array_equal(first[:, :, :3], want), "the preview equals kelto apply at that size")

        slider = driver.find_element(By.ID, "strength")
        slider.click()
        renders = driver.execute_script("return window.kelto.renders")
        for _ in range(3):
            slider.send_keys(Keys.ARROW_RIGHT)
        time.sleep(0.3)
        stats = wait_render(driver, renders)
        WebDriverWait(driver, 60).until(lambda d: "--strength" in d.execute_script("return window.kelto.last.command"))
        stats = driver.execute_script("return window.kelto")
        moved = canvas_pixels(driver)
        command = stats["last"]["command"]
        print("   after the slider:", command, "shown %.0f ms after the change" % stats["lastMs"])
        check(not np.array_equal(moved, first), "moving the strength slider changes the preview")
        want = expected_view(kelto, command, workdir, shown["width"], shown["height"])
        check(np.array_equal(moved[:, :, :3], want), "the new preview equals kelto apply with that strength")

        print("-- latency, slider release to screen, %dx%d" % (width, height))
        times = []
        for _ in range(5):
            renders = driver.execute_script("return window.kelto.renders")
            slider.send_keys(Keys.ARROW_LEFT)
            stats = wait_render(driver, renders)
            times.append(stats["lastMs"])
        print("   ms:", ", ".join("%.0f" % t for t in times), "median %.0f" % sorted(times)[2],
              "server", stats["last"]["times"])

        # Click for 100%.
        ActionChains(driver).move_to_element_with_offset(driver.find_element(By.ID, "after"), -150, -60).click().perform()
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "loupe").is_displayed())
        size = driver.execute_script("const c = document.getElementById('loupe-after'); return [c.width, c.height]")
        check(size[0] > 0 and size[1] > 0, "a click shows the spot at 100%% (%dx%d)" % tuple(size))
        driver.find_element(By.ID, "loupe").click()

        print("-- save")
        driver.find_element(By.ID, "save").click()
        saved = os.path.join(out_dir, "scene.pam")
        WebDriverWait(driver, 60).until(lambda d: os.path.exists(saved) and d.execute_script("return !!window.kelto.saved"))
        command = driver.find_element(By.ID, "command").text
        again = os.path.join(workdir, "by-apply.pam")
        apply_as_shown(kelto, command, again)
        check(open(saved, "rb").read() == open(again, "rb").read(), "Save writes the bytes of the command line shown")

        # The JPEG, through the strip, with another preset.
        driver.find_elements(By.CSS_SELECTOR, "#strip button")[1].click()
        renders = driver.execute_script("return window.kelto.renders")
        driver.find_element(By.CSS_SELECTOR, "#presets button:nth-child(3)").click()
        wait_render(driver, renders)
        WebDriverWait(driver, 60).until(lambda d: "rocket" in d.execute_script("return window.kelto.last.command"))
        driver.execute_script("window.kelto.saved = null")
        driver.find_element(By.ID, "save").click()
        saved = os.path.join(out_dir, "rocket.jpg")
        WebDriverWait(driver, 60).until(lambda d: d.execute_script("return !!window.kelto.saved"))
        command = driver.find_element(By.ID, "command").text
        again = os.path.join(workdir, "by-apply.jpg")
        apply_as_shown(kelto, command, again)
        check(open(saved, "rb").read() == open(again, "rb").read(),
              "Save of the JPEG gives kelto apply's bytes, metadata and all (%s)" % command)
        if exiftool:
            tags = subprocess.run([exiftool, "-s", "-s", "-s", "-Make", "-Model", "-XMP-dc:Title", saved],
                                  capture_output=True, text=True).stdout.split("\n")
            check(tags[:3] == ["Kelto Test", "Preview", "Launch pad"], "the saved JPEG keeps its EXIF and XMP: %s" % tags[:3])

        # An existing file: replaced only once confirmed.
        before = os.stat(saved).st_mtime_ns
        driver.execute_script("window.kelto.saved = null")
        driver.find_element(By.ID, "save").click()
        WebDriverWait(driver, 30).until(expected_conditions.alert_is_present())
        driver.switch_to.alert.dismiss()
        WebDriverWait(driver, 30).until(lambda d: d.execute_script("return !!window.kelto.saved || "
                                                                   "document.getElementById('status').textContent.includes('kept')"))
        check(os.stat(saved).st_mtime_ns == before, "Save over an existing file, not confirmed, leaves it")
        driver.find_element(By.ID, "save").click()
        WebDriverWait(driver, 30).until(expected_conditions.alert_is_present())
        driver.switch_to.alert.accept()
        WebDriverWait(driver, 30).until(lambda d: d.execute_script("return (window.kelto.saved || []).length > 0"))
        check(os.stat(saved).st_mtime_ns != before and open(saved, "rb").read() == open(again, "rb").read(),
              "confirmed, Save replaces it with the same bytes")

        # The picture of the page: the JPEG at the natural preset.
        renders = driver.execute_script("return window.kelto.renders")
        driver.find_element(By.CSS_SELECTOR, "#presets button:nth-child(1)").click()
        wait_render(driver, renders)
        driver.execute_script("document.getElementById('status').textContent = ''")
        if args.artefacts:
            os.makedirs(args.artefacts, exist_ok=True)
            path = os.path.join(args.artefacts, "preview.png")
            driver.save_screenshot(path)
            print("screenshot:", path)
    finally:
        if driver is not None:
            driver.quit()
        process.terminate()
        try:
            output, _ = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
    check("stopped" in output, "Ctrl-C (SIGTERM) stops the server, which says so")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
