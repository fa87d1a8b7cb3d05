"""End-to-end demo of what the package offers so far."""
import inspect

from quilmarest.data.storage.storage import Storage


def main():
    print("quilmarest demo")
    print("Storage operations:")
    for name in sorted(Storage.__abstractmethods__):
        print(f"  {name}{inspect.signature(getattr(Storage, name))}")


if __name__ == "__main__":
    main()
