"""Image facts (format, size, EXIF, colours, brightness), thumbnails and conversions (Pillow)."""
import argparse
import json
import os
import sys

try:
    from PIL import ExifTags, Image, ImageStat
except ImportError:  # pragma: no cover
    sys.exit("Pillow is not installed: install the 'pillow' package first")


def exif_of(image):
    try:
        raw = image.getexif()
    except Exception:
        return {}
    out = {}
    for tag, value in raw.items():
        name = ExifTags.TAGS.get(tag, str(tag))
        if isinstance(value, bytes):
            continue
        out[name] = str(value)
    try:
        gps = raw.get_ifd(0x8825)
        if gps:
            out["GPSInfo"] = {ExifTags.GPSTAGS.get(k, str(k)): str(v) for k, v in gps.items()}
    except Exception:
        pass
    return out


def info(path):
    with Image.open(path) as image:
        gray = image.convert("L")
        stat = ImageStat.Stat(gray)
        return {
            "file": os.path.basename(path),
            "bytes": os.path.getsize(path),
            "format": image.format,
            "width": image.width,
            "height": image.height,
            "mode": image.mode,
            "frames": getattr(image, "n_frames", 1),
            "brightness": round(stat.mean[0] / 255, 3),
            "exif": exif_of(image),
        }


def colors(path, count):
    with Image.open(path) as image:
        small = image.convert("RGB")
        small.thumbnail((200, 200))
        exact = small.getcolors(maxcolors=256)
        if exact is not None:
            # Few distinct colours (charts, icons, screenshots): count them exactly.
            histogram = sorted(exact, key=lambda item: (-item[0], item[1]))
            total = sum(n for n, _ in histogram)
            return [{"hex": "#%02x%02x%02x" % rgb, "share": round(n / total, 3)} for n, rgb in histogram[:count]]
        quantised = small.quantize(colors=max(1, count))
        palette = quantised.getpalette()
        histogram = sorted(quantised.getcolors(), reverse=True)
        total = sum(n for n, _ in histogram)
        out = []
        for n, index in histogram[:count]:
            r, g, b = palette[index * 3:index * 3 + 3]
            out.append({"hex": f"#{r:02x}{g:02x}{b:02x}", "share": round(n / total, 3)})
        return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("info")
    p.add_argument("paths", nargs="+")
    p = sub.add_parser("colors")
    p.add_argument("path")
    p.add_argument("--count", type=int, default=5)
    p = sub.add_parser("thumbnail")
    p.add_argument("path")
    p.add_argument("output")
    p.add_argument("--size", type=int, default=256)
    p = sub.add_parser("convert")
    p.add_argument("path")
    p.add_argument("output")
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            data = [info(p) for p in args.paths]
            print(json.dumps(data[0] if len(data) == 1 else data, ensure_ascii=False, indent=2))
        elif args.command == "colors":
            print(json.dumps(colors(args.path, args.count), indent=2))
        else:
            if os.path.exists(args.output) and os.path.samefile(args.path, args.output):
                raise ValueError("the output file must not be the input file")
            with Image.open(args.path) as image:
                if args.command == "thumbnail":
                    image.thumbnail((args.size, args.size))
                out = image
                if args.output.lower().endswith((".jpg", ".jpeg")) and image.mode not in ("RGB", "L"):
                    out = image.convert("RGB")
                out.save(args.output)
                print(f"saved {args.output} ({out.width}x{out.height})")
        return 0
    except FileNotFoundError as e:
        print(f"error: file not found: {e.filename}", file=sys.stderr)
    except Exception as e:
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
