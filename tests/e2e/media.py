#!/usr/bin/env python3
"""End-to-end tests of what trovik serve tells of its media files: lengths and tags probed in the
background from real files made with ffmpeg, kept on disk across a restart, the folder's cover art,
and a video's subtitles as WebVTT tracks of the player. Each case starts its own emulator on a free
port and stops it.

    media.py --trovik PATH --emulator PATH CASE...   run cases (all of them with --all)
    media.py --list                                  print the case names
"""

import collections
import os
import shutil
import stat
import subprocess
import sys
import time

from _common import *  # noqa: F401,F403

PROBE_WAIT = 30  # seconds a probe of a few small files may take at most
HEAD_SPAN = 512 << 10  # the bytes a probe fetches first (media/media_probe.h)


def make_music(folder):
    """Tagged MP3 (its index and tags in its head), AAC in MP4 with its index at the end and more
    bytes than the probe's head span, a WAV, a file that is no media at all, and the folder's cover
    picture."""
    os.makedirs(folder, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", "sine=d=2", "-metadata", "title=T", "-metadata", "artist=A",
           os.path.join(folder, "x.mp3"))
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=60", "-c:a", "aac", "-b:a", "128k", "-metadata", "title=Tail",
           "-metadata", "artist=B", os.path.join(folder, "y.m4a"))
    check(os.path.getsize(os.path.join(folder, "y.m4a")) > HEAD_SPAN, "the MP4 is too small to need its tail")
    write_wav(os.path.join(folder, "z.wav"), seconds=1)
    with open(os.path.join(folder, "broken.mp3"), "wb") as f:
        f.write(os.urandom(3000))
    with open(os.path.join(folder, "folder.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 not really a picture")


def playlist(srv, folder):
    status, _, body = srv.raw(folder + "?m3u")
    check(status == 200, "the playlist answered %d" % status)
    return body.decode("utf-8")


def poll_playlist(srv, folder, wanted):
    deadline = time.time() + PROBE_WAIT
    while True:
        text = playlist(srv, folder)
        if all(w in text for w in wanted) or time.time() > deadline:
            return text
        time.sleep(0.2)


def downloads_by_file(emu):
    return collections.Counter(r["path"].split("?")[0] for r in emu.requests("download"))


@case
def probe_fills_playlist_and_page_and_is_kept(tmp):
    """The playlist shows -1 and the names at first, then #EXTINF with the probed length and
    "artist - title"; a probe costs at most two download requests per file; the page shows lengths,
    tags and the cover art; the results are kept in private files, and a server started again on the
    same folder answers with them at once and probes nothing, the file that is no media included."""
    root = os.path.join(tmp, "drive")
    make_music(os.path.join(root, "Music"))
    meta = os.path.join(tmp, "meta")
    wanted = ["#EXTINF:2,A - T\n", "#EXTINF:60,B - Tail\n", "#EXTINF:1,z.wav\n", "#EXTINF:-1,broken.mp3\n"]
    with Emulator(tmp, root) as emu:
        with Serve(emu, "--meta-cache", meta) as srv:
            text = poll_playlist(srv, "/Music", wanted)
            for w in wanted:
                check(w in text, "the playlist lacks %r after the probes" % w, text)
            per_file = downloads_by_file(emu)
            check(len(per_file) == 4 and max(per_file.values()) <= 2,
                  "a probe cost more than two download requests, or a file was not probed", per_file)
            status, _, page = srv.raw("/Music")
            page = page.decode("utf-8")
            check(status == 200 and '<img class="cover" src="/Music/folder.jpg"' in page,
                  "the page shows no cover art", page[:2000])
            check('<td class="length">0:02</td>' in page and '<span class="tag">A - T</span>' in page,
                  "the page shows no length or tag", page[:3000])
        mode = stat.S_IMODE(os.stat(meta).st_mode)
        kept = os.listdir(meta)
        check(mode == 0o700 and len(kept) == 4, "the results are not kept in a private folder: %o %s" % (mode, kept))
        for name in kept:
            check(stat.S_IMODE(os.stat(os.path.join(meta, name)).st_mode) == 0o600, "a result file is not 0600")

        before = len(emu.requests("download"))
        with Serve(emu, "--meta-cache", meta) as srv:
            text = playlist(srv, "/Music")
            for w in wanted:
                check(w in text, "the restarted server's first playlist lacks %r" % w, text)
            time.sleep(1)  # what a probe would take here
            check(len(emu.requests("download")) == before, "the restarted server probed again")


@case
def no_probe_keeps_names(tmp):
    """With --no-probe the playlist keeps -1 and the file names, and nothing is downloaded."""
    root = os.path.join(tmp, "drive")
    make_music(os.path.join(root, "Music"))
    with Emulator(tmp, root) as emu, Serve(emu, "--no-probe", "--meta-cache", os.path.join(tmp, "meta")) as srv:
        playlist(srv, "/Music")
        time.sleep(1)
        text = playlist(srv, "/Music")
        check("#EXTINF:-1,x.mp3\n" in text and not emu.requests("download"), "a file was probed", text)


@case
def subtitles_become_player_tracks(tmp):
    """A video's .srt and .LANG.srt beside it become <track>s of its player page, served as WebVTT
    (byte order mark, CR LF, numbers and commas gone); a folder with nothing playable offers no
    playlist link."""
    root = os.path.join(tmp, "drive")
    film = os.path.join(root, "Video")
    os.makedirs(film)
    ffmpeg("-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-pix_fmt", "yuv420p", os.path.join(film, "film.mp4"))
    srt = "\ufeff1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, world\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n"
    for name in ("film.srt", "film.en.srt"):
        with open(os.path.join(film, name), "w", encoding="utf-8", newline="") as f:
            f.write(srt)
    os.makedirs(os.path.join(root, "Docs"))
    with open(os.path.join(root, "Docs", "notes.txt"), "w") as f:
        f.write("nothing to play\n")
    with Emulator(tmp, root) as emu, Serve(emu, "--no-probe", "--meta-cache", os.path.join(tmp, "meta")) as srv:
        status, _, page = srv.raw("/Video/film.mp4?play")
        page = page.decode("utf-8")
        check(status == 200 and '<track kind="subtitles" src="/Video/film.en.srt?vtt" label="en" srclang="en"' in page
              and '<track kind="subtitles" src="/Video/film.srt?vtt" label="Subtitles"' in page,
              "the player has no subtitle tracks", page[:3000])
        status, headers, body = srv.raw("/Video/film.en.srt?vtt")
        check(status == 200 and headers.get("content-type", "").startswith("text/vtt"), "no WebVTT answer", status, headers)
        check(body.decode("utf-8") == "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello, world\n\n"
              "00:00:03.000 --> 00:00:04.000\nBye\n", "the WebVTT text is wrong", body)
        status, _, page = srv.raw("/Docs")
        check(status == 200 and b"?m3u" not in page, "a folder with nothing playable offers a playlist", page[:2000])


if __name__ == "__main__":
    sys.exit(main(__doc__))
