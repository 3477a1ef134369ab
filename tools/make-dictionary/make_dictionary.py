#!/usr/bin/python3
"""Builds the server's built-in compression dictionary from synthetic events.

The samples are the compact JSON texts that subscribers receive (same member
order, same escaping, record members sorted by key), drawn with a fixed seed
so that the same script always yields the same dictionary. The dictionary is
trained with the zstd command-line trainer and must come out at exactly
112,640 bytes with dictionary ID 1612007021; the sample set grows until the
trainer fills the whole size.

Usage: /usr/bin/python3 make_dictionary.py [-o quillcast-server/data/events.dict]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

DICT_SIZE = 112640
DICT_ID = 1612007021
SEED = 20240611

B32 = "abcdefghijklmnopqrstuvwxyz234567"
TID_CHARS = "234567abcdefghijklmnopqrstuvwxyz"

WORDS = (
    "the a an and or but so of to in on at for with from by about into over after "
    "today tonight tomorrow yesterday morning evening week weekend year night "
    "just really very still never always maybe finally again also too even "
    "new old good great bad best worst little big small long short quick slow "
    "coffee music photo picture video song album book movie game team city "
    "garden kitchen train bike walk run rain snow sun weather sky ocean river "
    "friend friends family people everyone someone nobody you we they I it this that "
    "is are was were be been have has had do does did can could will would should "
    "love like think know want need see look feel make take give get go come "
    "working reading writing building shipping testing cooking walking listening "
    "thread post reply question answer idea thought note update release launch "
    "open source project code bug fix feature design server client network data "
    "hello thanks please sorry wow nice cool lol yes no ok okay"
).split()

EMOJI = ["\u2728", "\U0001F389", "\U0001F525", "\U0001F60A", "\u2615", "\U0001F331",
         "\U0001F680", "\u2764\ufe0f", "\U0001F44D", "\U0001F308"]
ACCENTED = ["caf\u00e9", "na\u00efve", "M\u00fcnchen", "S\u00e3o Paulo", "\u00e9t\u00e9",
            "r\u00e9sum\u00e9", "fa\u00e7ade", "\u00fcber", "ni\u00f1o", "stra\u00dfe"]
LANGS = ["en", "en", "en", "de", "fr", "es", "pt", "ja", "nl", "it"]
HANDLE_WORDS = ["river", "maple", "quartz", "ember", "harbor", "willow", "cobalt", "juniper",
                "lumen", "otter", "pixel", "sable", "tundra", "violet", "zephyr", "orbit"]
DOMAINS = ["example.com", "example.org", "example.net", "social.example", "mail.example"]
STATUSES = ["deactivated", "suspended", "takendown", "deleted", "desynchronized", "throttled"]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.dids = [self.did() for _ in range(400)]
        self.time_us = 1718000000000000
        self.seq = 880000000

    def did(self):
        return "did:example:" + "".join(self.r.choice(B32) for _ in range(24))

    def tid(self):
        return "3k" + "".join(self.r.choice(TID_CHARS) for _ in range(11))

    def cid(self):
        return "b" + "".join(self.r.choice(B32) for _ in range(58))

    def pick_did(self):
        # A few accounts are much busier than the rest.
        if self.r.random() < 0.3:
            return self.dids[self.r.randrange(20)]
        return self.r.choice(self.dids)

    def iso(self):
        sec = self.time_us // 1_000_000
        ms = self.r.randrange(1000)
        days = sec // 86400
        rem = sec % 86400
        # Days since 1970-01-01 to a civil date.
        z = days + 719468
        era = z // 146097
        doe = z - era * 146097
        yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
        y = yoe + era * 400
        doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
        mp = (5 * doy + 2) // 153
        d = doy - (153 * mp + 2) // 5 + 1
        m = mp + 3 if mp < 10 else mp - 9
        y += m <= 2
        return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
            y, m, d, rem // 3600, rem % 3600 // 60, rem % 60, ms)

    def text(self, lo, hi):
        target = self.r.randint(lo, hi)
        out = []
        n = 0
        while n < target:
            roll = self.r.random()
            if roll < 0.03:
                w = self.r.choice(EMOJI)
            elif roll < 0.05:
                w = self.r.choice(ACCENTED)
            elif roll < 0.06:
                w = "#" + self.r.choice(WORDS)
            elif roll < 0.07:
                w = "@" + self.handle()
            else:
                w = self.r.choice(WORDS)
            if self.r.random() < 0.08:
                w += self.r.choice([".", ",", "!", "?", "...", ":"])
            if self.r.random() < 0.02:
                w += "\n"
            out.append(w)
            n += len(w) + 1
        s = " ".join(out)
        return s[0].upper() + s[1:] if s else s

    def handle(self):
        return (self.r.choice(HANDLE_WORDS) + str(self.r.randrange(1000)) + "."
                + self.r.choice(DOMAINS))

    def uri(self, did, collection):
        return "rec://%s/%s/%s" % (did, collection, self.tid())

    def strong_ref(self, collection):
        return {"cid": self.cid(), "uri": self.uri(self.pick_did(), collection)}

    def post_record(self):
        rec = {"$type": "app.example.feed.post", "createdAt": self.iso(),
               "text": self.text(10, 300)}
        if self.r.random() < 0.8:
            rec["langs"] = [self.r.choice(LANGS)]
        if self.r.random() < 0.35:
            root = self.strong_ref("app.example.feed.post")
            parent = root if self.r.random() < 0.5 else self.strong_ref("app.example.feed.post")
            rec["reply"] = {"parent": parent, "root": root}
        roll = self.r.random()
        if roll < 0.2:
            images = []
            for _ in range(self.r.randint(1, 4)):
                images.append({
                    "alt": self.text(0, 120) if self.r.random() < 0.6 else "",
                    "aspectRatio": {"height": self.r.randint(200, 2000),
                                    "width": self.r.randint(200, 2000)},
                    "image": {"$type": "blob", "mimeType": self.r.choice(["image/jpeg", "image/png", "image/webp"]),
                              "ref": {"$link": self.cid()}, "size": self.r.randint(20000, 990000)},
                })
            rec["embed"] = {"$type": "app.example.embed.images", "images": images}
        elif roll < 0.3:
            rec["embed"] = {"$type": "app.example.embed.external", "external": {
                "description": self.text(0, 200), "title": self.text(5, 60),
                "uri": "https://www.%s/%s/%s" % (self.r.choice(DOMAINS), self.r.choice(WORDS),
                                                self.tid())}}
        elif roll < 0.38:
            rec["embed"] = {"$type": "app.example.embed.record",
                            "record": self.strong_ref("app.example.feed.post")}
        if self.r.random() < 0.15:
            start = self.r.randrange(0, 20)
            rec["facets"] = [{
                "features": [self.r.choice([
                    {"$type": "app.example.richtext.facet#mention", "did": self.pick_did()},
                    {"$type": "app.example.richtext.facet#link",
                     "uri": "https://%s/%s" % (self.r.choice(DOMAINS), self.tid())},
                    {"$type": "app.example.richtext.facet#tag", "tag": self.r.choice(WORDS)},
                ])],
                "index": {"byteEnd": start + self.r.randint(3, 30), "byteStart": start}}]
        return rec

    def record_for(self, collection):
        if collection == "app.example.feed.post":
            return self.post_record()
        if collection in ("app.example.feed.like", "app.example.feed.repost"):
            return {"$type": collection, "createdAt": self.iso(),
                    "subject": self.strong_ref("app.example.feed.post")}
        if collection in ("app.example.graph.follow", "app.example.graph.block"):
            return {"$type": collection, "createdAt": self.iso(), "subject": self.pick_did()}
        if collection == "app.example.graph.listitem":
            return {"$type": collection, "createdAt": self.iso(), "subject": self.pick_did(),
                    "list": self.uri(self.pick_did(), "app.example.graph.list")}
        if collection == "app.example.actor.profile":
            rec = {"$type": collection, "description": self.text(0, 250),
                   "displayName": self.text(3, 30)}
            if self.r.random() < 0.7:
                rec["avatar"] = {"$type": "blob", "mimeType": "image/jpeg",
                                 "ref": {"$link": self.cid()}, "size": self.r.randint(5000, 900000)}
            if self.r.random() < 0.3:
                rec["createdAt"] = self.iso()
            return rec
        return {"$type": collection, "createdAt": self.iso(), "text": self.text(5, 80)}

    def commit_event(self):
        collection = self.r.choices(
            ["app.example.feed.like", "app.example.feed.post", "app.example.graph.follow",
             "app.example.feed.repost", "app.example.graph.block", "app.example.graph.listitem",
             "app.example.actor.profile", "app.example.feed.threadgate"],
            weights=[40, 22, 15, 10, 3, 3, 3, 1])[0]
        did = self.pick_did()
        op_roll = self.r.random()
        op = "create" if op_roll < 0.85 else ("delete" if op_roll < 0.97 else "update")
        if collection == "app.example.actor.profile" and op == "create":
            op = "update"
        commit = {"rev": self.tid(), "operation": op, "collection": collection,
                  "rkey": "self" if collection == "app.example.actor.profile" else self.tid()}
        if op != "delete":
            commit["cid"] = self.cid()
            commit["record"] = self.record_for(collection)
        return {"did": did, "time_us": self.tick(), "kind": "commit", "commit": commit}

    def tick(self):
        self.time_us += self.r.randint(50, 40000)
        return self.time_us

    def account_event(self):
        did = self.pick_did()
        self.seq += self.r.randint(1, 500)
        acc = {"seq": self.seq, "did": did, "time": self.iso(), "active": self.r.random() < 0.6}
        if not acc["active"]:
            acc["status"] = self.r.choice(STATUSES)
        return {"did": did, "time_us": self.tick(), "kind": "account", "account": acc}

    def identity_event(self):
        did = self.pick_did()
        self.seq += self.r.randint(1, 500)
        ident = {"seq": self.seq, "did": did, "time": self.iso()}
        if self.r.random() < 0.85:
            ident["handle"] = self.handle()
        return {"did": did, "time_us": self.tick(), "kind": "identity", "identity": ident}

    def event(self):
        roll = self.r.random()
        if roll < 0.9:
            return self.commit_event()
        if roll < 0.95:
            return self.identity_event()
        return self.account_event()


def sort_record(v):
    # Record trees go out with object members in ascending byte order of key.
    if isinstance(v, dict):
        return {k: sort_record(v[k]) for k in sorted(v, key=lambda k: k.encode())}
    if isinstance(v, list):
        return [sort_record(x) for x in v]
    return v


def encode(ev):
    if "commit" in ev and "record" in ev["commit"]:
        ev["commit"]["record"] = sort_record(ev["commit"]["record"])
    return json.dumps(ev, ensure_ascii=False, separators=(",", ":")).encode()


def write_samples(directory, count, gen, start):
    for i in range(start, start + count):
        with open(os.path.join(directory, "%06d.json" % i), "wb") as f:
            f.write(encode(gen.event()))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.normpath(os.path.join(here, "..", "..", "quillcast-server", "data",
                                                "events.dict"))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", "--output", default=default_out)
    ap.add_argument("--samples", type=int, default=4000, help="initial number of sample events")
    args = ap.parse_args()
    zstd = shutil.which("zstd")
    if not zstd:
        sys.exit("the zstd command-line tool is needed")

    gen = Gen(SEED)
    with tempfile.TemporaryDirectory() as tmp:
        samples = os.path.join(tmp, "samples")
        os.mkdir(samples)
        total = args.samples
        write_samples(samples, total, gen, 0)
        out = os.path.join(tmp, "events.dict")
        for _ in range(12):
            files = sorted(os.path.join(samples, n) for n in os.listdir(samples))
            subprocess.run([zstd, "-q", "-f", "--train", *files, "-o", out,
                            "--maxdict=%d" % DICT_SIZE, "--dictID=%d" % DICT_ID], check=True)
            size = os.path.getsize(out)
            print("%d samples -> dictionary of %d bytes" % (total, size), file=sys.stderr)
            if size == DICT_SIZE:
                break
            # Too little sample text to fill the dictionary: add more.
            write_samples(samples, total // 2, gen, total)
            total += total // 2
        else:
            sys.exit("could not reach a dictionary of %d bytes" % DICT_SIZE)

        with open(out, "rb") as f:
            data = f.read()
        if data[:4] != bytes.fromhex("37a430ec"):
            sys.exit("bad dictionary magic")
        if data[4:8] != DICT_ID.to_bytes(4, "little"):
            sys.exit("bad dictionary ID")
        os.makedirs(os.path.dirname(args.output), exist_ok=True)
        shutil.copyfile(out, args.output)
        print("wrote %s (%d bytes, ID %d)" % (args.output, len(data), DICT_ID), file=sys.stderr)


if __name__ == "__main__":
    main()
