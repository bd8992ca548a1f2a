// One System V shared-memory segment: create or open by key, attach, detach (and
// remove it again if this object created it). Knows nothing of the content.
#ifndef VORN_ZMSHAREDMEM_H
#define VORN_ZMSHAREDMEM_H

class zmSharedMem {
public:
    zmSharedMem();
    ~zmSharedMem();
    zmSharedMem(const zmSharedMem&) = delete;
    zmSharedMem& operator=(const zmSharedMem&) = delete;

    void* create(int key, unsigned int size);
    void* open(int key, unsigned int size);
    bool close();

private:
    void* attach(int key, unsigned int size, int flags, bool creating);

    int shmid;
    void* addr;
    unsigned int size;
    bool owner;
};

#endif
