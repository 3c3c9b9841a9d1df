#!/usr/bin/env python3
"""Writes web/avatar.lottie.json, velmor's avatar as a Lottie animation.

100x100 at 30 fps, frames 0-226, in three segments the page plays:
idle 0-120 (breathing, one blink), thinking 120-180 (a ring runs round,
the eyes look left and right), done 180-225 (a small hop, happy eyes).
Run it after changing the drawing; the JSON is what the app serves.
"""
import json
import pathlib

ORANGE = [1.0, 0.31, 0.0, 1]
WHITE = [1, 1, 1, 1]
INK = [0.067, 0.067, 0.063, 1]
END = 226


def still(v):
    return {"a": 0, "k": v}


def keys(*frames, hold=False):
    """frames: (t, value) pairs; value a number or a list."""
    out = []
    for n, (t, v) in enumerate(frames):
        s = v if isinstance(v, list) else [v]
        k = {"t": t, "s": s}
        if n < len(frames) - 1:
            if hold:
                k["h"] = 1
            else:
                k["i"] = {"x": [0.42] * len(s), "y": [1] * len(s)}
                k["o"] = {"x": [0.58] * len(s), "y": [0] * len(s)}
        out.append(k)
    return {"a": 1, "k": out}


def transform(p=(50, 50), s=None, r=None, o=None):
    return {
        "o": o or still(100),
        "r": r or still(0),
        "p": p if isinstance(p, dict) else still([p[0], p[1], 0]),
        "a": still([0, 0, 0]),
        "s": s or still([100, 100, 100]),
    }


def group(name, *items):
    return {
        "ty": "gr", "nm": name, "np": len(items), "it": list(items) + [{
            "ty": "tr", "p": still([0, 0]), "a": still([0, 0]), "s": still([100, 100]),
            "r": still(0), "o": still(100), "sk": still(0), "sa": still(0)}],
    }


def ellipse(x, y, w, h):
    return {"ty": "el", "d": 1, "p": still([x, y]), "s": still([w, h])}


def fill(c):
    return {"ty": "fl", "c": still(c), "o": still(100), "r": 1}


def stroke(c, w, opacity=100):
    return {"ty": "st", "c": still(c), "o": still(opacity), "w": still(w), "lc": 2, "lj": 2, "ml": 4}


def layer(ind, name, ks, shapes):
    return {"ddd": 0, "ind": ind, "ty": 4, "nm": name, "sr": 1, "ks": ks, "ao": 0,
            "shapes": shapes, "ip": 0, "op": END, "st": 0, "bm": 0}


def v3(a, b):
    return [a, b, 100]


# Eyes: one blink while idle, a look around while thinking, squint when done.
eye_scale = keys((0, v3(100, 100)), (54, v3(100, 100)), (58, v3(105, 12)), (62, v3(100, 100)),
                 (120, v3(100, 100)), (180, v3(100, 100)), (188, v3(110, 45)), (225, v3(110, 45)),
                 (END, v3(100, 100)))
eye_pos = keys((0, [50, 46, 0]), (120, [50, 46, 0]), (132, [45, 45, 0]), (150, [45, 45, 0]),
               (162, [55, 45, 0]), (174, [55, 45, 0]), (180, [50, 46, 0]), (END, [50, 46, 0]))
body_scale = keys((0, v3(100, 100)), (60, v3(103, 103)), (120, v3(100, 100)),
                  (135, v3(104, 104)), (150, v3(100, 100)), (165, v3(104, 104)), (180, v3(100, 100)),
                  (190, v3(108, 92)), (200, v3(96, 106)), (212, v3(102, 99)), (225, v3(100, 100)),
                  (END, v3(100, 100)))
body_pos = keys((0, [50, 50, 0]), (180, [50, 50, 0]), (192, [50, 50, 0]), (202, [50, 43, 0]),
                (214, [50, 50, 0]), (END, [50, 50, 0]))
ring_rot = keys((0, 0), (120, 0), (180, 720), (END, 720))
ring_opacity = keys((0, 0), (120, 100), (180, 0), (END, 0), hold=True)
smile_scale = keys((0, v3(100, 100)), (120, v3(100, 100)), (130, v3(70, 60)), (172, v3(70, 60)),
                   (180, v3(100, 100)), (192, v3(125, 135)), (225, v3(125, 135)), (END, v3(100, 100)))

smile_path = {"ty": "sh", "ks": still({
    "i": [[0, 0], [-5, 5]], "o": [[5, 5], [0, 0]], "v": [[-9, 0], [9, 0]], "c": False})}

animation = {
    "v": "5.9.0", "fr": 30, "ip": 0, "op": END, "w": 100, "h": 100,
    "nm": "velmor avatar", "ddd": 0, "assets": [],
    "markers": [{"tm": 0, "cm": "idle", "dr": 120}, {"tm": 120, "cm": "thinking", "dr": 60},
                {"tm": 180, "cm": "done", "dr": 45}],
    "layers": [
        layer(1, "eyes", transform(p=eye_pos, s=eye_scale),
              [group("eyes", ellipse(-10, 0, 10, 14), ellipse(10, 0, 10, 14), fill(WHITE))]),
        layer(2, "smile", transform(p=(50, 61), s=smile_scale),
              [group("smile", smile_path, stroke(WHITE, 3.2))]),
        layer(3, "ring", transform(r=ring_rot, o=ring_opacity),
              [group("ring", ellipse(0, 0, 90, 90), stroke(ORANGE, 3),
                     {"ty": "tm", "s": still(0), "e": still(24), "o": still(0), "m": 1})]),
        layer(4, "body", transform(p=body_pos, s=body_scale),
              [group("body", ellipse(0, 0, 72, 72), fill(ORANGE), stroke(INK, 2, 12))]),
    ],
}

out = pathlib.Path(__file__).resolve().parent.parent / "web" / "avatar.lottie.json"
out.write_text(json.dumps(animation, separators=(",", ":")) + "\n")
print(out)
